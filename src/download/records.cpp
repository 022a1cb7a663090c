/*
 * Converts the request and progress records between structs and JSON. Each reader checks its
 * members one after the other and returns at the first failure, so a caller gets either a whole
 * record or the error for one problem. The request side reads through the shared field reader with
 * its own wording, while the progress side has a small reader that also serves the entries of the
 * failure list. The writers insert members in sequence into ordered JSON, which fixes their order
 * in the output. For a run's stream, the progress writer keeps one record and updates its numbers
 * in place.
 */
#include "download/records.hpp"

#include <algorithm>
#include <initializer_list>

#include "flickr/count.hpp"

namespace tessary::download {
namespace {

// The request's wording: the stored records' own, with what a mistyped member should be.
std::string request_wording(const jsonu::FieldProblem& p) {
  std::string text = jsonu::field_wording(p);
  if (p.kind == jsonu::FieldProblem::Kind::kWrongType)
    text += ": expected " + std::string(p.expected);
  return text;
}

Result<DownloadAlbum> read_album(const Json& j) {
  if (!j.is_object()) return err("album: expected an object");
  jsonu::Fields f(j, request_wording);
  auto id = f.string("id");
  if (!id) return id.failure();
  auto title = f.string("title");
  if (!title) return title.failure();
  auto is_virtual = f.boolean("is_virtual");
  if (!is_virtual) return is_virtual.failure();
  auto kind = f.string_or("kind", "");
  if (!kind) return kind.failure();
  DownloadAlbum a{*id, *title, *is_virtual, *kind};
  if (const Json* v = jsonu::member(j, "photos"); v != nullptr) a.photos = flickr::as_u32(*v);
  if (const Json* v = jsonu::member(j, "videos"); v != nullptr) a.videos = flickr::as_u32(*v);
  a.date_update = jsonu::member_str(j, "date_update");
  return a;
}

Result<DownloadPhoto> read_photo(const Json& j) {
  if (!j.is_object()) return err("photo: expected an object");
  jsonu::Fields f(j, request_wording);
  auto id = f.string("id");
  if (!id) return id.failure();
  auto title = f.string("title");
  if (!title) return title.failure();
  return DownloadPhoto{*id, *title};
}

// A code by the name the page is told it by; kOther for a name the list lacks.
ErrorCode code_named(const std::string& name) {
  for (const auto& c : kPageCodes)
    if (name == c.name) return c.code;
  return ErrorCode::kOther;
}

// The progress record's members, read by type: a missing required member, or any member of the
// wrong type, is an error naming it.
class ProgressFields {
 public:
  explicit ProgressFields(const OrderedJson& j) : j_(j) {}
  Result<uint64_t> count(const char* name, bool required = true) const {
    auto it = j_.find(name);
    // An absent optional count reads as 0, but one that is present must still be an unsigned
    // number: -1, 2.5 or null gives "prepared: expected a count".
    if (it == j_.end()) return required ? Result<uint64_t>(missing(name)) : uint64_t{0};
    if (!it->is_number_unsigned()) return wrong(name, "a count");
    return it->get<uint64_t>();
  }
  Result<bool> flag(const char* name, bool required = true) const {
    auto it = j_.find(name);
    if (it == j_.end()) return required ? Result<bool>(missing(name)) : false;
    if (!it->is_boolean()) return wrong(name, "true or false");
    return it->get<bool>();
  }
  // A string or null; absent reads as null.
  Result<std::optional<std::string>> text(const char* name) const {
    auto it = j_.find(name);
    // Absent and null come out the same here, so a caller that needs the member to be present has
    // to check for it itself.
    if (it == j_.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return wrong(name, "a string or null");
    return std::optional<std::string>(it->get<std::string>());
  }

 private:
  static Error missing(const char* name) { return err(std::string(name) + ": missing"); }
  static Error wrong(const char* name, const char* expected) {
    return err(std::string(name) + ": expected " + expected);
  }
  // Held by reference, so the JSON must outlive this reader.
  const OrderedJson& j_;
};

// A member of the record, its name and whether a record without it is wrong.
template <class T>
struct Member {
  const char* name;
  // A pointer to the struct's field, which lets one loop fill counts and flags alike from a table
  // of names.
  T Progress::*member;
  bool required;
};

// Reads each member into the record through `read` (name, required) -> Result<T>.
template <class T, class Read>
Status read_members(Progress& p, std::initializer_list<Member<T>> members, const Read& read) {
  for (const auto& m : members) {
    auto v = read(m.name, m.required);
    // Members before the failing one are already stored in the record by now, so the caller must
    // drop the record on failure.
    if (!v) return v.failure();
    p.*m.member = *v;
  }
  return {};
}

OrderedJson opt(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

}  // namespace

Result<DownloadRequest> read_request(const Json& j) {
  if (!j.is_object()) return err("expected an object");
  jsonu::Fields f(j, request_wording);
  DownloadRequest r;
  auto albums = f.list<DownloadAlbum>("albums", read_album, true);
  if (!albums) return albums.failure();
  r.albums = std::move(albums).value();

  auto size = f.string("size");
  if (!size) return size.failure();
  r.size = *size;
  auto dest = f.string("dest_dir");
  if (!dest) return dest.failure();
  r.dest_dir = *dest;

  struct OptField {
    const char* name;
    std::optional<std::string> DownloadRequest::*member;
  };
  // Pairs each JSON name with the field it fills, so another optional string needs only a row
  // here, besides its line in write_request.
  static const OptField kOptional[] = {{"owner_name", &DownloadRequest::owner_name},
                                       {"owner_nsid", &DownloadRequest::owner_nsid},
                                       {"started_at", &DownloadRequest::started_at},
                                       {"lang", &DownloadRequest::lang}};
  for (const auto& o : kOptional) {
    auto v = f.nullable_string(o.name);
    if (!v) return v.failure();
    r.*o.member = *v;
  }

  auto photos = f.list<DownloadPhoto>("photos", read_photo, false);
  if (!photos) return photos.failure();
  r.photos = std::move(photos).value();
  auto open_when_done = f.boolean_or("open_when_done", false);
  if (!open_when_done) return open_when_done.failure();
  r.open_when_done = *open_when_done;
  // Anything but a boolean, such as the string "true", leaves the default false and does not
  // reject the request.
  if (const Json* v = jsonu::member(j, "check_all"); v != nullptr && v->is_boolean())
    r.check_all = v->get<bool>();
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
    // An unknown count is left out, not written as 0, so that reading the record back keeps
    // unknown apart from an album with no photos.
    if (a.photos) o["photos"] = *a.photos;
    if (a.videos) o["videos"] = *a.videos;
    if (a.date_update) o["date_update"] = *a.date_update;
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
  // Leaving out false loses nothing, since read_request takes an absent member as false.
  if (r.check_all) j["check_all"] = true;
  return j;
}

void sort_fail_reasons(std::vector<FailReason>& reasons) {
  std::sort(reasons.begin(), reasons.end(), [](const FailReason& a, const FailReason& b) {
    // Counts 5 "b", 9 "z" and 5 "a" come out as z, a, b. std::sort does not keep the order of
    // equal elements, so the ties on text and code are what make the result the same for any input
    // order.
    if (a.count != b.count) return a.count > b.count;
    if (a.reason != b.reason) return a.reason < b.reason;  // bytes, as unsigned via char_traits
    return a.code < b.code;
  });
}

OrderedJson write_progress(const Progress& p) {
  OrderedJson j = OrderedJson::object();
  j["completed"] = p.completed;
  j["total"] = p.total;
  j["done"] = p.done;
  j["error"] = opt(p.error);
  // Both conditions must hold: a code without an error text is dropped, and the record then reads
  // back with kOther.
  if (const char* code = page_code(p.error_code); code != nullptr && p.error)
    j["error_code"] = code;
  j["blocked"] = p.blocked;
  j["cancelled"] = p.cancelled;
  if (!p.fail_reasons.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& f : p.fail_reasons) {
      OrderedJson o = OrderedJson::object();
      o["reason"] = f.reason;
      const char* code = page_code(f.code);
      // Here the member stays, as null, for a kind without a page name, unlike the top-level
      // "error_code", which is left out.
      o["code"] = code != nullptr ? OrderedJson(code) : OrderedJson(nullptr);
      o["count"] = f.count;
      list.push_back(std::move(o));
    }
    j["fail_reasons"] = std::move(list);
  }
  j["preparing"] = p.preparing;
  j["prepared"] = p.prepared;
  return j;
}

Result<Progress> read_progress(const OrderedJson& j) {
  if (!j.is_object()) return err("expected an object");
  const ProgressFields f(j);
  Progress p;
  // The value type is spelled out because the compiler cannot deduce it from nested braces.
  auto counts = read_members<uint64_t>(
      p,
      {{"completed", &Progress::completed, true},
       {"total", &Progress::total, true},
       {"blocked", &Progress::blocked, true},
       {"prepared", &Progress::prepared, false}},
      [&](const char* name, bool required) { return f.count(name, required); });
  if (!counts) return counts.failure();
  auto flags =
      read_members<bool>(p,
                         {{"done", &Progress::done, true},
                          {"cancelled", &Progress::cancelled, true},
                          {"preparing", &Progress::preparing, false}},
                         [&](const char* name, bool required) { return f.flag(name, required); });
  if (!flags) return flags.failure();
  // The text reader takes an absent member for null, so presence is checked first: "error": null
  // is a record without an error, while no "error" at all is rejected.
  if (j.find("error") == j.end()) return err("error: missing");
  auto error = f.text("error");
  if (!error) return error.failure();
  p.error = *error;
  auto code = f.text("error_code");
  if (!code) return code.failure();
  // An absent or null code leaves the default kOther, the same result as a name that is not in the
  // list.
  if (*code) p.error_code = code_named(**code);
  if (auto reasons = j.find("fail_reasons"); reasons != j.end()) {
    if (!reasons->is_array()) return err("fail_reasons: expected a list");
    for (const auto& r : *reasons) {
      if (!r.is_object()) return err("fail_reasons: expected objects");
      const ProgressFields rf(r);
      auto reason = rf.text("reason");
      if (!reason) return reason.failure();
      // A null reason ends up here as well as an absent one, and both are reported as missing.
      if (!*reason) return err("reason: missing");
      auto count = rf.count("count");
      if (!count) return count.failure();
      auto reason_code = rf.text("code");
      if (!reason_code) return reason_code.failure();
      p.fail_reasons.push_back(FailReason{
          **reason, *count, *reason_code ? code_named(**reason_code) : ErrorCode::kOther});
    }
  }
  return p;
}

// Returns a reference to one of two records kept in this object, so the result holds only until a
// later call rewrites that record or the writer goes away. Events that carry an ending, an error
// or reasons are built anew in their own record, which keeps those members out of the reused one.
const OrderedJson& ProgressWriter::write(const Progress& p) {
  if (p.done || p.cancelled || p.error || !p.fail_reasons.empty()) {
    last_ = write_progress(p);
    return last_;
  }
  // A default-constructed JSON value is null, so this is true only until the first counters-only
  // event builds the record.
  if (tick_.is_null()) {
    tick_ = write_progress(p);
  } else {
    // Whatever passed the test above has done and cancelled false, error null and no reasons, just
    // as when the record was built, so these five members are all that can differ. A new member of
    // Progress that changes between events must be set here too, or the stream would repeat its
    // first value. Assigning to an existing name keeps its place, so the order stays that of
    // write_progress.
    tick_["completed"] = p.completed;
    tick_["total"] = p.total;
    tick_["blocked"] = p.blocked;
    tick_["preparing"] = p.preparing;
    tick_["prepared"] = p.prepared;
  }
  return tick_;
}

}  // namespace tessary::download
