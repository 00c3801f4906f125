#pragma once

// Field tables: a record lists its fields once, in declared order, and both its written form and
// its reading walk that one list, so the two cannot drift apart.
//
//   template <protocol::RecordOf<Note> R, class Visit>
//   void Fields(R& r, Visit&& visit) {
//     visit("id", r.ID);
//     visit("comment", r.Comment, protocol::kOmitEmpty);
//   }
//   Json Note::ToJSON() const { return protocol::WriteFields(*this); }
//   base::Result<Note> Note::FromJSON(const Json& j) {
//     return protocol::ReadFields<Note>(j);
//   }
//
// Fields is found by argument-dependent lookup, so it lives in the record's own namespace (not
// in an unnamed one) and is declared before the record's ToJSON/FromJSON.
//
// The member's type decides its JSON form:
//   std::string                           text (with kBytes: raw bytes as standard base64 text)
//   bool, int64_t                         boolean, integer
//   base::Time                            stored time text (TimeJSON / ReadTime)
//   std::vector<std::string>              array of text
//   std::optional<std::vector<std::string>>  array of text; null when absent
//   a record (has ToJSON and FromJSON)    its own object
//   std::optional<record>                 its object; null when absent
//   std::vector<record>                   array of objects
//   std::optional<std::vector<record>>    array of objects; null when absent
//   std::optional<Json>                   a free-form object (FreeForm shape); null when absent
//   Json                                  a free-form object; empty when null or {}
//   std::vector<Json>                     array of free-form objects (null elements kept)
//   StringMap                             object of texts, keys in byte order
//   std::optional<StringMap>              object of texts; null when absent
// With kOmitEmpty the key is left out when the value is empty: empty text, false, 0, the zero
// time, an absent optional, an absent or empty list.
//
// Reading follows the rules of the typed readers of protocol/json.h: the exact key, else the same
// key in another letter case, the last such key winning; unknown keys ignored; an absent key or
// null leaves the field as it is, except that null makes an optional record or list absent; a
// value of the wrong type fails naming the key; a nested failure is prefixed with its key.
// Fields are read in declared order and the first failure is the answer. A record is read from
// an object, or from null as the empty record.
//
// A value of the wrong JSON type is refused with the texts of ShapeTexts; a record whose texts
// differ declares its own once:
//   static constexpr protocol::ShapeTexts kShapeTexts{.object = "want a JSON object", ...};
// The texts of the record being read are used for its fields, those of a nested record for the
// nested value itself.

#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/status.h"
#include "base/time.h"
#include "protocol/json.h"

namespace vellicor::protocol {

// FieldOptions are the per-field options of a field table.
struct FieldOptions {
  bool omitempty = false;  // leave the key out when the value is empty
  bool bytes = false;      // a std::string holding raw bytes, written as base64 text
};
inline constexpr FieldOptions kOmitEmpty{.omitempty = true};
inline constexpr FieldOptions kBytes{.bytes = true};

// StringMap is a JSON object of texts.
using StringMap = std::map<std::string, std::string>;

// ShapeTexts are the refusals for a value of the wrong JSON type, prefixed with the key where
// the value sits.
struct ShapeTexts {
  std::string_view object = "expected an object";
  std::string_view array = "expected an array";
  std::string_view string_map = "expected an object of strings";
  std::string_view objects = "expected objects";
};

// RecordOf<R, T> holds when R is T or const T: a Fields overload serves both writing and
// reading.
template <class R, class T>
concept RecordOf = std::is_same_v<std::remove_const_t<R>, T>;

namespace fields_detail {

template <class T>
concept Writable = requires(const T& t) {
  { t.ToJSON() } -> std::same_as<Json>;
};

template <class T>
concept Readable = requires(const Json& j) {
  { T::FromJSON(j) } -> std::convertible_to<base::Result<T>>;
};

// ShapeOf is the record's own ShapeTexts, or the default ones.
template <class T>
constexpr ShapeTexts ShapeOf() {
  if constexpr (requires { T::kShapeTexts; }) {
    return T::kShapeTexts;
  } else {
    return ShapeTexts{};
  }
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

using base::Status;

inline Status Fail(std::string_view key, std::string_view msg) {
  return std::unexpected(std::string(key) + ": " + std::string(msg));
}

// Empty reports whether an omitempty field is left out.
template <class V>
bool Empty(const V& v) {
  if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, StringMap>) {
    return v.empty();
  } else if constexpr (std::is_same_v<V, Json>) {
    return v.is_null() || (v.is_object() && v.empty());
  } else if constexpr (std::is_same_v<V, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return v == 0;
  } else if constexpr (std::is_same_v<V, base::Time>) {
    return v.IsZero();
  } else if constexpr (IsVector<V>::value) {
    return v.empty();
  } else if constexpr (IsOptional<V>::value) {
    if constexpr (IsVector<typename V::value_type>::value) {
      return !v || v->empty();
    } else {
      return !v.has_value();
    }
  } else {
    static_assert(Writable<V>, "a record has no empty form to omit");
    return false;
  }
}

template <class V>
Json List(const std::vector<V>& list) {
  Json a = Json::array();
  for (const V& e : list) {
    if constexpr (std::is_same_v<V, std::string>) {
      a.push_back(e);
    } else if constexpr (std::is_same_v<V, Json>) {
      a.push_back(FreeForm(e));
    } else {
      a.push_back(e.ToJSON());
    }
  }
  return a;
}

// Value is the JSON form of one field.
template <class V>
Json Value(const V& v, const FieldOptions& o) {
  if constexpr (std::is_same_v<V, std::string>) {
    return o.bytes ? Json(base::Base64Encode(v)) : Json(v);
  } else if constexpr (std::is_same_v<V, bool> || std::is_same_v<V, int64_t>) {
    return Json(v);
  } else if constexpr (std::is_same_v<V, base::Time>) {
    return TimeJSON(v);
  } else if constexpr (std::is_same_v<V, std::optional<Json>>) {
    return v ? FreeForm(*v) : Json(nullptr);
  } else if constexpr (std::is_same_v<V, Json>) {
    return FreeForm(v);
  } else if constexpr (std::is_same_v<V, StringMap>) {
    // std::map orders its keys by their bytes, the canonical order.
    Json m = Json::object();
    auto& members = m.get_ref<Json::object_t&>();
    for (const auto& [k, e] : v) members.emplace_back(k, e);
    return m;
  } else if constexpr (IsVector<V>::value) {
    return List(v);
  } else if constexpr (IsOptional<V>::value) {
    return v ? Value(*v, o) : Json(nullptr);
  } else {
    static_assert(Writable<V>, "field type has no JSON form");
    return v.ToJSON();
  }
}

// ReadRecord reads a nested record into *out from the value under key.
template <Readable T>
Status ReadRecord(const Json& v, std::string_view key, T* out) {
  if (!v.is_object()) return Fail(key, ShapeOf<T>().object);
  auto r = T::FromJSON(v);
  if (!r) return Fail(key, r.error());
  *out = std::move(*r);
  return {};
}

// ReadRecordList reads an array of nested records; a null element is the empty record.
template <Readable T>
Status ReadRecordList(const Json& v, std::string_view key, std::vector<T>* out,
                      const ShapeTexts& texts) {
  if (!v.is_array()) return Fail(key, texts.array);
  std::vector<T> list;
  list.reserve(v.size());
  for (const Json& e : v) {
    T rec;
    if (!e.is_null()) {
      VELLICOR_TRY(ReadRecord(e, key, &rec));
    }
    list.push_back(std::move(rec));
  }
  *out = std::move(list);
  return {};
}

// ReadStringMap reads an object of texts into *out.
inline Status ReadStringMap(const Json& v, std::string_view key, StringMap* out,
                            const ShapeTexts& texts) {
  if (!v.is_object()) return Fail(key, texts.string_map);
  StringMap m;
  for (const auto& [k, e] : v.items()) {
    if (!e.is_string()) return Fail(key, texts.string_map);
    m[k] = e.get<std::string>();
  }
  *out = std::move(m);
  return {};
}

// ReadObjectList reads an array of free-form objects; null elements are kept.
inline Status ReadObjectList(const Json& v, std::string_view key, std::vector<Json>* out,
                             const ShapeTexts& texts) {
  if (!v.is_array()) return Fail(key, texts.array);
  std::vector<Json> list;
  list.reserve(v.size());
  for (const Json& e : v) {
    if (!e.is_null() && !e.is_object()) return Fail(key, texts.objects);
    list.push_back(e.is_null() ? Json(nullptr) : FreeForm(e));
  }
  *out = std::move(list);
  return {};
}

// Read reads one field from obj into *v; texts are those of the record being read.
template <class V>
Status Read(const Json& obj, std::string_view key, V* v, const FieldOptions& o,
            const ShapeTexts& texts) {
  if constexpr (std::is_same_v<V, std::string>) {
    return o.bytes ? ReadBytes(obj, key, v) : ReadString(obj, key, v);
  } else if constexpr (std::is_same_v<V, bool>) {
    return ReadBool(obj, key, v);
  } else if constexpr (std::is_same_v<V, int64_t>) {
    return ReadInt64(obj, key, v);
  } else if constexpr (std::is_same_v<V, base::Time>) {
    return ReadTime(obj, key, v);
  } else if constexpr (std::is_same_v<V, std::optional<std::vector<std::string>>>) {
    return ReadStringList(obj, key, v);
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    std::optional<std::vector<std::string>> list;
    VELLICOR_TRY(ReadStringList(obj, key, &list));
    if (list) *v = std::move(*list);
    return {};
  } else {
    const Json* j = Field(obj, key);
    if (j == nullptr) return {};
    if constexpr (std::is_same_v<V, std::optional<Json>> || std::is_same_v<V, Json>) {
      if (j->is_null()) return {};
      if (!j->is_object()) return Fail(key, texts.object);
      *v = FreeForm(*j);
      return {};
    } else if constexpr (std::is_same_v<V, StringMap>) {
      if (j->is_null()) return {};
      return ReadStringMap(*j, key, v, texts);
    } else if constexpr (std::is_same_v<V, std::optional<StringMap>>) {
      if (j->is_null()) {
        v->reset();
        return {};
      }
      StringMap m;
      VELLICOR_TRY(ReadStringMap(*j, key, &m, texts));
      *v = std::move(m);
      return {};
    } else if constexpr (std::is_same_v<V, std::vector<Json>>) {
      if (j->is_null()) return {};
      return ReadObjectList(*j, key, v, texts);
    } else if constexpr (IsVector<V>::value) {
      if (j->is_null()) return {};
      return ReadRecordList(*j, key, v, texts);
    } else if constexpr (IsOptional<V>::value) {
      if (j->is_null()) {
        v->reset();
        return {};
      }
      typename V::value_type inner;
      if constexpr (IsVector<typename V::value_type>::value) {
        VELLICOR_TRY(ReadRecordList(*j, key, &inner, texts));
      } else {
        VELLICOR_TRY(ReadRecord(*j, key, &inner));
      }
      *v = std::move(inner);
      return {};
    } else {
      static_assert(Readable<V>, "field type has no JSON form");
      if (j->is_null()) return {};
      return ReadRecord(*j, key, v);
    }
  }
}

}  // namespace fields_detail

// WriteFields builds r's JSON object: its fields in table order, omitempty ones left out when
// empty.
template <class R>
Json WriteFields(const R& r) {
  Json out = Json::object();
  auto& members = out.get_ref<Json::object_t&>();
  Fields(r, [&](const char* key, const auto& v, const FieldOptions& o = {}) {
    if (o.omitempty && fields_detail::Empty(v)) return;
    // Each key is written once, in table order: appending directly spares the ordered map a
    // search for a key that cannot be there yet.
    members.emplace_back(key, fields_detail::Value(v, o));
  });
  return out;
}

// ReadFields reads a record from an object (null reads as the empty record) by its table.
template <class R>
base::Result<R> ReadFields(const Json& j) {
  constexpr ShapeTexts texts = fields_detail::ShapeOf<R>();
  R r;
  if (j.is_null()) return r;
  if (!j.is_object()) return std::unexpected(std::string(texts.object));
  base::Status status;
  Fields(r, [&](const char* key, auto& v, const FieldOptions& o = {}) {
    if (status) status = fields_detail::Read(j, key, &v, o, texts);
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return r;
}

}  // namespace vellicor::protocol
