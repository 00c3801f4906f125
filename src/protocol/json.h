#pragma once

// The system's one JSON byte form. Values are held as nlohmann::ordered_json: a record's ToJSON
// inserts its keys in declared field order, and free-form values (action arguments) are brought
// into canonical shape by FreeForm (object keys in ascending byte order at every depth, every
// number a double). Marshal writes exactly the canonical bytes.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/time.h"

namespace vellicor::protocol {

using Json = nlohmann::ordered_json;

// Marshal writes v compactly in the canonical form: objects in their stored key order; text
// with the escapes \" \\ \b \f \n \r \t, \u00XX for other control bytes, \u003c \u003e \u0026
// \u2028 \u2029, \ufffd per invalid UTF-8 byte; doubles as the shortest text that reads back
// (plain in [1e-6, 1e21), exponent form outside, -0 for negative zero), integers in decimal.
// Binary values are written as standard base64 text. A NaN or infinite double has no JSON form:
// Marshal writes null in its place (the text stays valid JSON); use TryMarshal to refuse it.
std::string Marshal(const Json& v);

// TryMarshal is Marshal that fails on the first NaN or infinite double with
// "json: unsupported value: NaN" (or "+Inf", "-Inf").
base::Result<std::string> TryMarshal(const Json& v);

// MarshalIndent writes v like Marshal with layout: two blanks per level, ": " after each key,
// each element on its own line; no final newline.
std::string MarshalIndent(const Json& v);

// ParseJSON reads one JSON text. Invalid UTF-8 inside text becomes U+FFFD (one per invalid byte),
// as does an escaped surrogate that is not part of a pair. When a key repeats, the last value
// wins and takes the later position. Integers keep their integer type (the text "-0" is read
// as a negative zero double); other numbers are doubles. Nesting deeper than kMaxDepth
// arrays/objects, malformed JSON and text after the value are errors. Never throws; safe on
// any input; thread-safe.
inline constexpr int kMaxDepth = 1000;
base::Result<Json> ParseJSON(std::string_view text);

// ParseFirstJSON reads the first JSON value of text like ParseJSON and ignores whatever follows
// it, as a streaming decoder reading one value does.
base::Result<Json> ParseFirstJSON(std::string_view text);

// FreeForm returns v in the form of a free-form value read from JSON: keys sorted by raw bytes
// at every depth, every number a double.
Json FreeForm(const Json& v);

// IsFreeForm reports whether v already has the shape FreeForm gives, so a caller can skip the copy.
bool IsFreeForm(const Json& v);

// SortedObject returns an object whose keys are those of v in ascending byte order (one level).
Json SortedObject(const Json& v);

// Field lookup for reading records: the value of the last key that equals name exactly or
// without regard to ASCII letter case (a record has no two keys differing only in case, so
// every such key is meant for the one field and the later one wins); nullptr when absent or
// when obj is not an object.
const Json* Field(const Json& obj, std::string_view name);

// Typed readers: an absent key or null leaves *out unchanged and succeeds (except that null
// makes a list absent and a byte field empty); a value of another type is an error naming the
// key. Integers refuse fractions, exponents and overflow. A null element of a string list reads
// as empty text.
base::Status ReadString(const Json& obj, std::string_view name, std::string* out);
base::Status ReadBool(const Json& obj, std::string_view name, bool* out);
base::Status ReadInt64(const Json& obj, std::string_view name, int64_t* out);
base::Status ReadStringList(const Json& obj, std::string_view name,
                            std::optional<std::vector<std::string>>* out);
// ReadTime reads RFC 3339 text (stored records' time values); "0001-01-01T00:00:00Z" is zero.
base::Status ReadTime(const Json& obj, std::string_view name, base::Time* out);
// ReadBytes reads standard base64 text into raw bytes (stored idempotency bodies).
base::Status ReadBytes(const Json& obj, std::string_view name, std::string* out);

// TimeJSON is the stored form of a time value (FormatRFC3339Nano).
Json TimeJSON(const base::Time& t);

}  // namespace vellicor::protocol
