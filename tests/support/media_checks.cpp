/*
 * Finds out which media the sim answered and computes digests of files on disk, so that the two
 * can be compared. One side runs sha256sum through capture(); the other reduces the sim's media
 * log to one path for each photo id, and then asks the sim for the digest of such a path. The
 * photo id taken out of the path is what links a log entry to a backed-up file.
 */
#include "support/media_checks.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tessary::testing {

namespace fs = std::filesystem;

std::string capture(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp looks the program up in PATH. If it can't be started the child exits with 127 and the
    // caller sees just an empty text, as the status is not passed on.
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after reading to the end: a child with more output than the pipe holds would
  // otherwise block and never exit.
  waitpid(pid, &status, 0);
  return text;
}

std::string sha256_of(const fs::path& p) {
  // The digest is the first 64 characters of the output, before the file name. "--" keeps a name
  // that begins with a dash from being taken as an option.
  return capture({"sha256sum", "--", p}).substr(0, 64);
}

std::vector<fs::path> files_under(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; it != end; it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string photo_of_media_path(const std::string& path) {
  std::vector<std::string> parts;
  // Skips the leading slash, which would otherwise give an empty first part.
  size_t start = 1;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // "/photos/who/55/play/x" answers its third part, 55. "/7/55_ab_b.jpg" falls to the line below,
  // which cuts the last part at its first underscore, also giving 55.
  if (parts.size() >= 3 && parts[0] == "photos") return parts[2];
  return parts.empty() ? "" : parts.back().substr(0, parts.back().find('_'));
}

std::map<std::string, std::string> served_media(const Sim& sim) {
  std::map<std::string, std::string> out;
  for (const auto& e : sim.log("role=media")) {
    if (e.value("status", 0) != 200 || e.contains("fault")) continue;
    std::string path = e["path"];
    out[photo_of_media_path(path)] = path;
  }
  return out;
}

Json sim_media(const Sim& sim, const std::string& media_path) {
  static const char* hex = "0123456789ABCDEF";
  std::string query;
  for (unsigned char c : media_path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      query += static_cast<char>(c);
    } else {
      // A slash, 0x2F, becomes %2F, so the whole path stays one query value. `c` is unsigned,
      // which keeps both hex indexes within 0 to 15 for bytes above 127.
      query += '%';
      query += hex[c >> 4];
      query += hex[c & 15];
    }
  }
  return sim.admin_get("media?path=" + query);
}

std::string sim_sha(const Sim& sim, const std::string& media_path) {
  return jsonu::str_or(sim_media(sim, media_path), "/sha256");
}

}  // namespace tessary::testing
