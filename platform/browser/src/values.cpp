#include "values.h"

namespace caldre::browser {

namespace {

bool Convert(GVariant* v, int depth, Value* out, std::string* why) {
  if (depth > kMessageDepthMax) {
    *why = "nested deeper than " + std::to_string(kMessageDepthMax) + " levels";
    return false;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    bool ok = Convert(inner, depth, out, why);
    g_variant_unref(inner);
    return ok;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) {
    *out = Value::Bool(g_variant_get_boolean(v));
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) {
    *out = Value::Int(g_variant_get_int64(v));
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
    *out = Value::Double(g_variant_get_double(v));
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
    gsize n = 0;
    const char* s = g_variant_get_string(v, &n);
    *out = Value::String(std::string(s, n));
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_UNIT)) {
    *out = Value::Null();
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE("av"))) {
    out->kind = Value::Kind::List;
    gsize n = g_variant_n_children(v);
    out->list.resize(n);
    for (gsize k = 0; k < n; ++k) {
      GVariant* child = g_variant_get_child_value(v, k);
      bool ok = Convert(child, depth + 1, &out->list[k], why);
      g_variant_unref(child);
      if (!ok) return false;
    }
  } else if (g_variant_is_of_type(v, G_VARIANT_TYPE("a{sv}"))) {
    out->kind = Value::Kind::Dict;
    gsize n = g_variant_n_children(v);
    out->dict.resize(n);
    for (gsize k = 0; k < n; ++k) {
      GVariant* entry = g_variant_get_child_value(v, k);
      GVariant* key = g_variant_get_child_value(entry, 0);
      GVariant* value = g_variant_get_child_value(entry, 1);
      out->dict[k].first = g_variant_get_string(key, nullptr);
      bool ok = Convert(value, depth + 1, &out->dict[k].second, why);
      g_variant_unref(value);
      g_variant_unref(key);
      g_variant_unref(entry);
      if (!ok) return false;
    }
  } else {
    *why = std::string("a value of type ") + g_variant_get_type_string(v);
    return false;
  }
  return true;
}

}  // namespace

bool ValuesFromVariant(GVariant* arguments, std::vector<Value>* out, std::string* why) {
  out->clear();
  if (!arguments || !g_variant_is_of_type(arguments, G_VARIANT_TYPE("av"))) {
    *why = "no argument list";
    return false;
  }
  if (g_variant_get_size(arguments) > kMessageBytesMax) {
    *why = "larger than " + std::to_string(kMessageBytesMax) + " bytes";
    return false;
  }
  gsize n = g_variant_n_children(arguments);
  if (n == 0) {
    *why = "no arguments";
    return false;
  }
  if (n > kMessageArgumentsMax) {
    *why = "more than " + std::to_string(kMessageArgumentsMax) + " arguments";
    return false;
  }
  out->resize(n);
  for (gsize k = 0; k < n; ++k) {
    GVariant* child = g_variant_get_child_value(arguments, k);
    bool ok = Convert(child, 1, &(*out)[k], why);
    g_variant_unref(child);
    if (!ok) {
      out->clear();
      return false;
    }
  }
  return true;
}

}  // namespace caldre::browser
