#include "util/json.hpp"

namespace tessary::jsonu {

const Json* at(const Json& doc, std::string_view pointer) {
  try {
    Json::json_pointer ptr{std::string(pointer)};
    if (!doc.contains(ptr)) return nullptr;
    return &doc.at(ptr);
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::optional<std::string> str(const Json& doc, std::string_view pointer) {
  const Json* v = at(doc, pointer);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::string str_or(const Json& doc, std::string_view pointer, std::string fallback) {
  auto s = str(doc, pointer);
  return s ? *s : std::move(fallback);
}

const Json* member(const Json& obj, const std::string& name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> member_str(const Json& obj, const std::string& name) {
  const Json* v = member(obj, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

std::string dump_compact(const OrderedJson& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_pretty(const OrderedJson& j) {
  return j.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string dump_compact(const Json& j) {
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace tessary::jsonu
