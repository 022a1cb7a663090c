/*
 * Turns command-line arguments into fields of a CommandLine by looking each one up in a constant
 * table whose rows carry a setter function. read_options does the reading; the two parse functions
 * join their command's names with the caller's transport names, run it, and then check what a
 * single row cannot. synopsis and option_help print from the same rows, so the usage text follows
 * the table. Fields are written as the arguments are read, so an error leaves the earlier ones
 * already changed in the caller's line.
 */
#include "app/options.hpp"

#include <algorithm>
#include <charconv>

namespace tessary::app {
namespace {

// Taking the member as a template argument makes each instantiation a plain function without
// state, which is what the function pointer in Option::target needs. An empty value is stored like
// any other, and a repeated option overwrites the earlier value.
template <std::string CommandLine::*member>
Status text(CommandLine& line, const std::string& value) {
  line.*member = value;
  return {};
}

// The unnamed string is there only to fit the setter signature; read_options passes an empty one
// for rows that take no value.
template <bool CommandLine::*member>
Status on(CommandLine& line, const std::string&) {
  line.*member = true;
  return {};
}

// The whole text must be a decimal number in range. "80x" parses as 80 but stops before the end,
// "-1" parses and then fails the range check, and a number too large for int sets ec; all three
// give the same error, and line.port is left alone.
Status port(CommandLine& line, const std::string& value) {
  int port = -1;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc() || end != value.data() + value.size() || value.empty() || port < 0 ||
      port > 65535)
    return err("--port takes a number from 0 to 65535");
  line.port = port;
  return {};
}

// A row with an empty value word is a flag, and read_options then consumes no further argument for
// it. The lambdas capture nothing, so they convert to the plain function pointer the row holds.
constexpr Option kTable[] = {
    {"--service-url", "URL",
     "the Tessary service's base address; empty: the relay runs in this process with the "
     "person's own Flickr key",
     text<&CommandLine::service_url>},
    {"--site-url", "URL", "the Tessary web site's base address", text<&CommandLine::site_url>},
    {"--update-url", "URL", "the update endpoint's base address", text<&CommandLine::update_url>},
    {"--media-url", "URL", "the base address of Flickr's static media (covers, buddy icons)",
     text<&CommandLine::media_url>},
    {"--open-with", "PROGRAM",
     "a program that opens every address and folder instead of the desktop",
     text<&CommandLine::open_with>},
    {"--flickr-oauth-url", "URL",
     "the base address of Flickr's OAuth endpoints for the relay in this process",
     text<&CommandLine::flickr_oauth_url>},
    {"--flickr-rest-url", "URL",
     "the address of Flickr's REST endpoint for the relay in this process",
     text<&CommandLine::flickr_rest_url>},
    {"--relay-setting", "NAME=VALUE",
     "changes the in-process relay's token lifetime, budget or request log; may be given again",
     [](CommandLine& line, const std::string& value) -> Status {
       // Appends instead of overwriting, so repeated settings all survive in the order given.
       line.relay_settings.push_back(value);
       return {};
     }},
    {"--update-pubkey", "KEY", "a release-signing public key to accept instead of the build's",
     [](CommandLine& line, const std::string& value) -> Status {
       line.update_pubkey = value;
       return {};
     }},
    {"--update-target", "FILE",
     "the file an install replaces, never the program itself (with --update-pubkey)",
     text<&CommandLine::update_target>},
    {"--automation", "", "lets WebKit's WebDriver drive the window", on<&CommandLine::automated>},
    {"--notify-bus", "ADDRESS", "the D-Bus address an automatic run's notification goes to",
     text<&CommandLine::notify_bus>},
    {"--config-dir", "DIR", "the configuration folder", text<&CommandLine::config_dir>},
    {"--port", "N", "the loopback port to serve on, 0 for any free one", port},
    {"--help", "", "shows this help", on<&CommandLine::help>},
    {"-h", "", "shows this help", on<&CommandLine::help>},
    {"--last", "", "backs up the last plan again",
     [](CommandLine& line, const std::string&) -> Status {
       line.backup.last = true;
       return {};
     }},
    {"--request", "FILE", "backs up the plan in FILE",
     [](CommandLine& line, const std::string& value) -> Status {
       // Assigning makes the optional engaged even for an empty string, and parse_backup_options
       // counts that as --request having been given.
       line.backup.request_file = value;
       return {};
     }},
    {"--dest", "DIR", "backs up into DIR instead of the plan's folder",
     [](CommandLine& line, const std::string& value) -> Status {
       line.backup.dest = value;
       return {};
     }},
    {"--json", "", "writes the progress events as JSON lines",
     [](CommandLine& line, const std::string&) -> Status {
       line.backup.json = true;
       return {};
     }},
    {"--repair", "", "fetches missing and changed files again, keeping each changed copy",
     on<&CommandLine::repair>},
    {"--automatic", "", "run by the timer: keeps the outcome for the window and may notify",
     [](CommandLine& line, const std::string&) -> Status {
       line.backup.automatic = true;
       return {};
     }},
};

// The names list is checked before the table, so a real option that this program does not accept
// gives the same null as one that does not exist. The returned pointer refers to the static table
// and stays valid.
const Option* find(std::span<const std::string_view> names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) return nullptr;
  for (const Option& o : kTable)
    if (o.name == name) return &o;
  return nullptr;
}

std::string shown(const Option& o) {
  return o.value.empty() ? std::string(o.name) : std::string(o.name) + " " + std::string(o.value);
}

}  // namespace

std::span<const Option> option_table() {
  return kTable;
}

// Stops at the first error. A failing setter's own message is passed on unchanged.
Status read_options(const std::vector<std::string>& args, std::span<const std::string_view> names,
                    CommandLine& line) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (const Option* o = find(names, arg)) {
      if (o->value.empty()) {
        if (auto set = o->target(line, {}); !set) return set;
        continue;
      }
      if (i + 1 >= args.size()) return err("missing value for " + arg);
      // The increment makes the loop skip the value, which is taken as it stands even when it
      // begins with a dash: "--dest --json" stores "--json" as the folder.
      if (auto set = o->target(line, args[++i]); !set) return set;
      continue;
    }
    // rfind from position 0 is a starts-with test, so a bare word or an empty argument ends here.
    if (arg.rfind('-', 0) != 0) return err("unexpected argument " + arg);
    if (i + 1 >= args.size()) return err("missing value for " + arg);
    return err("unknown option " + arg);
  }
  return {};
}

// first_width is how many columns the caller has already used on the first line, since the
// returned text starts right after them.
std::string synopsis(std::span<const std::string_view> names, size_t first_width, size_t indent) {
  constexpr size_t kWidth = 100;
  std::string out;
  size_t column = first_width;
  for (std::string_view name : names) {
    const Option* o = find(names, name);
    if (o == nullptr) continue;
    const std::string item = "[" + shown(*o) + "]";
    // With column 87, the 12 characters of "[--dest DIR]" and a space reach exactly 100 and stay;
    // with 88 they would reach 101 and move to a new line. Requiring column > indent keeps an item
    // too wide for any line from causing a break when the line is still blank.
    if (column > indent && column + 1 + item.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
    } else if (!out.empty()) {
      out += ' ';
      ++column;
    }
    out += item;
    column += item.size();
  }
  return out;
}

std::string option_help(std::span<const std::string_view> names) {
  std::string out;
  for (std::string_view name : names)
    if (const Option* o = find(names, name))
      out += "  " + shown(*o) + "\n      " + std::string(o->help) + "\n";
  return out;
}

Result<BackupOptions> parse_backup_options(const std::vector<std::string>& args, CommandLine& line,
                                           std::span<const std::string_view> transport) {
  std::vector<std::string_view> names(std::begin(kBackupOptions), std::end(kBackupOptions));
  names.insert(names.end(), transport.begin(), transport.end());
  if (auto read = read_options(args, names, line); !read) return read.failure();
  const BackupOptions& o = line.backup;
  // The two sides are equal when both options are given and when neither is, so one comparison
  // rejects both cases.
  if (o.last == o.request_file.has_value()) return err("give either --last or --request FILE");
  if (o.dest && o.dest->empty()) return err("--dest needs a folder");
  return o;
}

Result<VerifyCommandOptions> parse_verify_options(const std::vector<std::string>& args,
                                                  CommandLine& line,
                                                  std::span<const std::string_view> transport) {
  std::vector<std::string_view> names(std::begin(kVerifyOptions), std::end(kVerifyOptions));
  names.insert(names.end(), transport.begin(), transport.end());
  if (auto read = read_options(args, names, line); !read) return read.failure();
  if (line.backup.dest && line.backup.dest->empty()) return err("--dest needs a folder");
  // Only these three fields are handed back; transport options are left in line for the caller to
  // read there.
  return VerifyCommandOptions{
      .dest = line.backup.dest, .repair = line.repair, .json = line.backup.json};
}

}  // namespace tessary::app
