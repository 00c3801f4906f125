#pragma once

// The answers of the stores: a failure to read or write is an error text, never an empty answer.
// Lookup<T> answers a read, Answer<T> any other store operation, Status a write (nothing when
// the change is stored, or the error text when it is not, and then the store is as it was
// before the write). They belong to the one status family of base/status.h.

#include "base/status.h"
