#pragma once

// The refusal record and its builders live in base/status.h; these names keep the services'
// spelling until every caller names the base types.

#include "base/status.h"

namespace vellicor::identity {

using Error = base::Error;
using Failure = base::Failure;
using base::Forbidden;
using base::Internal;
using base::Invalid;
using base::NewError;
using base::NotFound;
using base::StoreFailure;

// Result is the value of an operation or its Failure.
template <class T>
using Result = base::Outcome<T>;

}  // namespace vellicor::identity
