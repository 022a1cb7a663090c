#include "download/records.hpp"

#include <algorithm>

namespace tessary::download {
namespace {

// Small strict readers: each answers the member or a description naming it.
Result<const Json*> required(const Json& obj, const char* name) {
  const Json* v = jsonu::member(obj, name);
  if (v == nullptr) return err(std::string("missing field `") + name + "`");
  return v;
}

Error wrong_type(const char* name, const char* expected) {
  return err(std::string("invalid type for field `") + name + "`: expected " + expected);
}

Result<std::string> req_string(const Json& obj, const char* name) {
  auto v = required(obj, name);
  if (!v) return err(v.error());
  if (!(*v)->is_string()) return wrong_type(name, "a string");
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> opt_string(const Json& obj, const char* name) {
  const Json* v = jsonu::member(obj, name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return wrong_type(name, "a string or null");
  return std::optional<std::string>{v->get<std::string>()};
}

// A string member that may be left out (then empty), but is never null.
Result<std::string> defaulted_string(const Json& obj, const char* name) {
  const Json* v = jsonu::member(obj, name);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return wrong_type(name, "a string");
  return v->get<std::string>();
}

Result<bool> req_bool(const Json& obj, const char* name) {
  auto v = required(obj, name);
  if (!v) return err(v.error());
  if (!(*v)->is_boolean()) return wrong_type(name, "a boolean");
  return (*v)->get<bool>();
}

Result<DownloadAlbum> read_album(const Json& j) {
  if (!j.is_object()) return err("album: expected an object");
  DownloadAlbum a;
  auto id = req_string(j, "id");
  if (!id) return err(id.error());
  auto title = req_string(j, "title");
  if (!title) return err(title.error());
  auto is_virtual = req_bool(j, "is_virtual");
  if (!is_virtual) return err(is_virtual.error());
  auto kind = defaulted_string(j, "kind");
  if (!kind) return err(kind.error());
  a.id = *id;
  a.title = *title;
  a.is_virtual = *is_virtual;
  a.kind = *kind;
  return a;
}

Result<DownloadPhoto> read_photo(const Json& j) {
  if (!j.is_object()) return err("photo: expected an object");
  auto id = req_string(j, "id");
  if (!id) return err(id.error());
  auto title = req_string(j, "title");
  if (!title) return err(title.error());
  return DownloadPhoto{*id, *title};
}

template <class T>
Result<std::vector<T>> read_list(const Json* v, const char* name,
                                 Result<T> (*reader)(const Json&)) {
  std::vector<T> out;
  if (!v->is_array()) return wrong_type(name, "a list");
  for (const auto& e : *v) {
    auto r = reader(e);
    if (!r) return err(std::string("in `") + name + "`: " + r.error());
    out.push_back(std::move(r).value());
  }
  return out;
}

OrderedJson opt(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

}  // namespace

Result<DownloadRequest> read_request(const Json& j) {
  if (!j.is_object()) return err("expected an object");
  DownloadRequest r;
  auto albums_v = required(j, "albums");
  if (!albums_v) return err(albums_v.error());
  auto albums = read_list<DownloadAlbum>(*albums_v, "albums", read_album);
  if (!albums) return err(albums.error());
  r.albums = std::move(albums).value();

  auto size = req_string(j, "size");
  if (!size) return err(size.error());
  r.size = *size;
  auto dest = req_string(j, "dest_dir");
  if (!dest) return err(dest.error());
  r.dest_dir = *dest;

  struct OptField {
    const char* name;
    std::optional<std::string> DownloadRequest::*member;
  };
  static const OptField kOptional[] = {{"owner_name", &DownloadRequest::owner_name},
                                       {"owner_nsid", &DownloadRequest::owner_nsid},
                                       {"started_at", &DownloadRequest::started_at},
                                       {"lang", &DownloadRequest::lang}};
  for (const auto& f : kOptional) {
    auto v = opt_string(j, f.name);
    if (!v) return err(v.error());
    r.*f.member = *v;
  }

  if (const Json* p = jsonu::member(j, "photos"); p != nullptr) {
    auto photos = read_list<DownloadPhoto>(p, "photos", read_photo);
    if (!photos) return err(photos.error());
    r.photos = std::move(photos).value();
  }
  if (const Json* o = jsonu::member(j, "open_when_done"); o != nullptr) {
    if (!o->is_boolean()) return wrong_type("open_when_done", "a boolean");
    r.open_when_done = o->get<bool>();
  }
  return r;
}

OrderedJson write_request(const DownloadRequest& r) {
  OrderedJson albums = OrderedJson::array();
  for (const auto& a : r.albums) {
    OrderedJson o = OrderedJson::object();
    o["id"] = a.id;
    o["title"] = a.title;
    o["is_virtual"] = a.is_virtual;
    o["kind"] = a.kind;
    albums.push_back(std::move(o));
  }
  OrderedJson photos = OrderedJson::array();
  for (const auto& p : r.photos) {
    OrderedJson o = OrderedJson::object();
    o["id"] = p.id;
    o["title"] = p.title;
    photos.push_back(std::move(o));
  }
  OrderedJson j = OrderedJson::object();
  j["albums"] = std::move(albums);
  j["size"] = r.size;
  j["dest_dir"] = r.dest_dir;
  j["owner_name"] = opt(r.owner_name);
  j["owner_nsid"] = opt(r.owner_nsid);
  j["photos"] = std::move(photos);
  j["open_when_done"] = r.open_when_done;
  j["started_at"] = opt(r.started_at);
  j["lang"] = opt(r.lang);
  return j;
}

void sort_fail_reasons(std::vector<FailReason>& reasons) {
  std::sort(reasons.begin(), reasons.end(), [](const FailReason& a, const FailReason& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.reason < b.reason;  // std::string compares bytes as unsigned via char_traits
  });
}

OrderedJson write_progress(const Progress& p) {
  OrderedJson j = OrderedJson::object();
  j["completed"] = p.completed;
  j["total"] = p.total;
  j["done"] = p.done;
  j["error"] = opt(p.error);
  j["blocked"] = p.blocked;
  j["cancelled"] = p.cancelled;
  if (!p.fail_reasons.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& f : p.fail_reasons) {
      OrderedJson o = OrderedJson::object();
      o["reason"] = f.reason;
      o["count"] = f.count;
      list.push_back(std::move(o));
    }
    j["fail_reasons"] = std::move(list);
  }
  j["preparing"] = p.preparing;
  j["prepared"] = p.prepared;
  return j;
}

}  // namespace tessary::download
