// The update service against tessary-sim's update endpoint, with keys and signatures made here by
// the minisign tool: what check() offers, what install() refuses, and that a refused or failed
// install leaves the installed executable exactly as it was.

#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "support/fixtures.hpp"
#include "support/sim.hpp"
#include "update/minisign.hpp"
#include "update/update_service.hpp"

namespace tessary::update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// ASSERT_EQ leaves only this helper when the command fails: the test is marked as failed, but the
// caller carries on, for example to read a signature file that was not made. The tool's own output
// is thrown away, so the command line in the message is the only clue.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// Encodes with the standard alphabet and padding, for both the key setting and the manifest's
// signature.
std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts libsodium's closing NUL: 3 bytes ask for a buffer of 5, of which 4
  // are text. Left in, the NUL would become part of the string.
  out.resize(out.size() - 1);
  return out;
}

// A key pair made by minisign, without a password.
struct KeyPair {
  fs::path pub, sec;
  KeyPair(const fs::path& dir, const std::string& name)
      : pub(dir / (name + ".pub")), sec(dir / (name + ".key")) {
    run("minisign -G -W -p " + pub.string() + " -s " + sec.string());
  }
  // The form of the build setting: base64 of the whole public key file.
  std::string setting() const { return base64(read_file(pub)); }
};

// The trusted comment a release writes (scripts/sign-update): minisign's tab-separated fields
// with the version the manifest offers.
std::string release_comment(const std::string& version) {
  return "timestamp:1796000000\tfile:tessary-" + version + "-linux-x86_64\tversion:" + version;
}

// Signs `file` with `comment` as the trusted comment; nullopt leaves minisign's own default
// ("timestamp:...<TAB>file:...<TAB>hashed"), which names no version.
std::string sign(const KeyPair& key, const fs::path& file, bool legacy = false,
                 const std::optional<std::string>& comment = release_comment("1.0.1")) {
  // The signature lands beside the signed file, so signing inside the install folder would add an
  // entry there; signature_of() signs elsewhere and removes both files.
  fs::path sig = file.string() + ".minisig";
  std::string command = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                        key.sec.string() + " -m " + file.string() + " -x " + sig.string();
  // The single quotes keep the comment, tabs included, one argument for the shell, so a comment
  // passed in must not hold a single quote itself.
  if (comment) command += " -t '" + *comment + "'";
  run(command);
  return read_file(sig);
}

// The package every case serves: bytes that stand for the next release's executable.
std::string package_bytes() {
  // The literal is in two pieces because E and F are hex digits: written as one, the escape would
  // run on past 7f and swallow them.
  std::string p =
      "\x7f"
      "ELF new tessary build\n";
  // Fills up to exactly 300000 bytes with a fixed pattern (7, 138, 13, ...), so each call returns
  // the same package and a test can compare the installed file with a fresh copy. Other tests lean
  // on the size: it is far above the 4096-byte limit and leaves a real half to cut off.
  for (int i = 0; p.size() < 300000; ++i) p += static_cast<char>((i * 131 + 7) % 256);
  return p;
}

// Keys, release folder and simulator are made once and shared by the suite; the install folder
// belongs to one test. A test publishes a release into the folder the running simulator serves,
// builds a service on the returned base URL, and then looks at the installed file. Releases stay
// apart through cases_, which numbers their folders.
class UpdateServiceTest : public ::testing::Test {
 protected:
  // The order matters: the keys are written into keys_dir_, and the simulator is told the path of
  // releases_ when it starts. sodium_init() answers 1 when the library is already initialised, so
  // only a negative value is a failure.
  static void SetUpTestSuite() {
    if (sodium_init() < 0) FAIL() << "libsodium";
    keys_dir_ = new TempDir();
    releases_ = new TempDir();
    key_ = new KeyPair(keys_dir_->path(), "release");
    other_ = new KeyPair(keys_dir_->path(), "other");
    sim_ = new testing::Sim({"--update-dir", releases_->path().string()});
  }
  // Takes things down in reverse, so the simulator is gone before the folder it serves. After a
  // failed sodium_init() the pointers are still null, which delete accepts.
  static void TearDownTestSuite() {
    delete sim_;
    delete other_;
    delete key_;
    delete releases_;
    delete keys_dir_;
  }

  // Gives each test an old build to replace. The mode 0751 is an unusual one on purpose: an
  // install that wrote the file with common permissions such as 0755 would show.
  void SetUp() override {
    installed_ = dir_.path() / "bin" / "tessary";
    fs::create_directories(installed_.parent_path());
    write_file(installed_, "old tessary build");
    ::chmod(installed_.c_str(), 0751);
  }

  // A release folder of its own for this case, served under BASE/app/<case>/ so that its
  // manifest is BASE/app/<case>/app/linux-x86_64/latest.json.
  std::string publish(const std::string& manifest, const std::string& package = {}) {
    // The count goes up before use, so the first release is "case1". publish_signed() works out
    // the same name beforehand and depends on this.
    const std::string name = "case" + std::to_string(++cases_);
    fs::path folder = releases_->path() / name / "app" / "linux-x86_64";
    fs::create_directories(folder);
    write_file(folder / "latest.json", manifest);
    // Without package bytes only the manifest is written, for the cases that should fail before a
    // download or that point the URL elsewhere.
    if (!package.empty()) write_file(folder / "tessary-1.0.1", package);
    return sim_->base() + "/app/" + name;
  }

  // A manifest for version `version` whose package is served at `url`.
  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature, const Json& notes = "Faster backups.") {
    // Lists of pairs that start with a string become JSON objects. `notes` is taken as Json rather
    // than as a string so that a case can pass a value of the wrong type, such as 5.
    Json m = {{"version", version},
              {"notes", notes},
              {"pub_date", "2026-12-01T10:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}};
    return m.dump();
  }

  // Signs the package with `key` and publishes a 1.0.1 release of it; `edit` may change the
  // signature text or the bytes served before they are published.
  std::string publish_signed(
      const KeyPair& key, bool legacy = false,
      const std::function<void(std::string& sig, std::string& pkg)>& edit = {},
      bool sig_as_text = false,
      const std::optional<std::string>& comment = release_comment("1.0.1")) {
    std::string pkg = package_bytes();
    // The signature covers the bytes as they are here. `edit` runs afterwards, so a changed
    // package or signature no longer fits the other.
    std::string sig = signature_of(key, pkg, legacy, comment);
    if (edit) edit(sig, pkg);
    // The manifest must hold the package's URL before publish() has picked the folder, so the name
    // is foretold: with cases_ at 4, publish() will use "case5". Nothing may publish between this
    // line and that call.
    const std::string name = "case" + std::to_string(cases_ + 1);
    return publish(manifest("1.0.1", "{{sim_base}}/app/" + name + "/app/linux-x86_64/tessary-1.0.1",
                            sig_as_text ? sig : base64(sig)),
                   pkg);
  }

  // minisign's signature of `bytes`, made outside the install folder.
  std::string signature_of(const KeyPair& key, const std::string& bytes, bool legacy = false,
                           const std::optional<std::string>& comment = release_comment("1.0.1")) {
    // Kept out of the "bin" folder, where expect_untouched() accepts a single entry.
    fs::path to_sign = dir_.path() / "to-sign";
    write_file(to_sign, bytes);
    std::string sig = sign(key, to_sign, legacy, comment);
    // Both names are used again when one test signs several packages, so nothing of the previous
    // signing may remain.
    fs::remove(to_sign);
    fs::remove(to_sign.string() + ".minisig");
    return sig;
  }

  // A service that runs as 1.0.0 on linux-x86_64 and accepts only key_. The key other_ is never
  // set here, which makes its signatures foreign. Tests that need another limit or key change the
  // returned copy before building the service.
  UpdateSettings settings(const std::string& base) {
    UpdateSettings s;
    s.base_url = base;
    s.public_key = key_->setting();
    s.current_version = "1.0.0";
    s.executable = installed_;
    s.target_os = "linux";
    s.target_arch = "x86_64";
    s.connect_timeout = std::chrono::seconds(5);
    s.read_timeout = std::chrono::seconds(5);
    return s;
  }

  UpdateService service(const std::string& base) { return UpdateService(settings(base)); }

  // The installed executable is as it was and nothing else appeared beside it.
  void expect_untouched() {
    // The old text is what SetUp() wrote, so this helper fits only tests in which no install has
    // succeeded.
    EXPECT_EQ(read_file(installed_), "old tessary build");
    struct stat st {};
    ASSERT_EQ(::stat(installed_.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(installed_.parent_path()))
      names.push_back(e.path().filename().string());
    // Exactly one name is allowed, so a temporary or partly downloaded file left behind fails the
    // test too.
    EXPECT_THAT(names, ::testing::ElementsAre("tessary"));
  }

  TempDir dir_;
  fs::path installed_;
  // Static because the suite's set-up and tear-down are static functions that run without a
  // fixture object.
  static inline TempDir* keys_dir_ = nullptr;
  static inline TempDir* releases_ = nullptr;
  static inline KeyPair* key_ = nullptr;
  static inline KeyPair* other_ = nullptr;
  static inline testing::Sim* sim_ = nullptr;
  // Counts on across the tests of the suite. Starting again for each test would write new releases
  // over folders the simulator has already served.
  static inline int cases_ = 0;
};

// The base URL ends in a slash and the expected endpoint has a single one before "app", so joining
// them must not double it.
TEST_F(UpdateServiceTest, EndpointFollowsTheTemplate) {
  UpdateSettings s;
  s.base_url = "https://updates.example/";
  s.target_os = "darwin";
  s.target_arch = "aarch64";
  EXPECT_EQ(UpdateService(s).endpoint(), "https://updates.example/app/darwin-aarch64/latest.json");
}

TEST_F(UpdateServiceTest, GoodReleasesInstallByteForByteKeepingTheMode) {
  struct Case {
    const char* name;
    bool legacy;
    bool sig_as_text;
  };
  for (const Case& c :
       {Case{"prehashed, base64 in the manifest", false, false}, Case{"legacy", true, false},
        Case{"signature file text in the manifest", false, true}}) {
    SCOPED_TRACE(c.name);
    // Each round starts from the old build, since the round before has replaced it. Without this,
    // a later install that did nothing would still pass.
    write_file(installed_, "old tessary build");
    auto svc = service(publish_signed(*key_, c.legacy, {}, c.sig_as_text));
    auto offer = svc.check();
    ASSERT_TRUE(offer) << offer.error();
    // Two layers are checked: the result says that the check worked, the optional inside it that a
    // newer release exists.
    ASSERT_TRUE(offer->has_value());
    // Comparing the dumped text fixes the order of the fields as well, and shows that the package
    // URL and signature are not part of the offer.
    EXPECT_EQ(offer_json(**offer).dump(),
              R"({"version":"1.0.1","notes":"Faster backups.","pub_date":"2026-12-01T10:00:00Z"})");

    auto installed = svc.install();
    ASSERT_TRUE(installed) << installed.error();
    // A plain comparison instead of EXPECT_EQ, which would print 300000 bytes of binary on a
    // mismatch.
    EXPECT_TRUE(read_file(installed_) == package_bytes());
    struct stat st {};
    ASSERT_EQ(::stat(installed_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(installed_.parent_path()), fs::directory_iterator()),
        1);
  }
}

TEST_F(UpdateServiceTest, InstallWithoutAnEarlierCheckChecksFirst) {
  // The simulator is shared, so requests from earlier tests would otherwise be counted below.
  sim_->admin_delete("log");
  auto svc = service(publish_signed(*key_));
  auto installed = svc.install();
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_TRUE(read_file(installed_) == package_bytes());
  // The manifest, then the package; both requests name the running version.
  auto log = sim_->log("role=update");
  // Fatal, because the next lines index both entries. A count of two also shows that the manifest
  // is fetched just once.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0]["path"].get<std::string>(), ::testing::EndsWith("/latest.json"));
  EXPECT_THAT(log[1]["path"].get<std::string>(), ::testing::EndsWith("/tessary-1.0.1"));
  for (const Json& entry : log) EXPECT_EQ(entry["user_agent"], "Tessary/1.0.0 (linux-x86_64)");
}

TEST_F(UpdateServiceTest, NoNewerReleaseIsOfferedNothing) {
  // Equal, older, a pre-release of the running version, and the same version with a "v" and build
  // metadata, which do not count in the order.
  for (const char* version : {"1.0.0", "0.9.9", "1.0.0-rc.2", "v1.0.0+build.7"}) {
    SCOPED_TRACE(version);
    // Older releases need not carry this platform.
    auto svc = service(publish(Json{{"version", version}, {"platforms", Json::object()}}.dump()));
    // Having nothing newer is a successful check with an empty offer; only install() turns it into
    // an error.
    auto offer = svc.check();
    ASSERT_TRUE(offer) << offer.error();
    EXPECT_FALSE(offer->has_value());
    auto installed = svc.install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "no newer release to install");
    expect_untouched();
  }
}

TEST_F(UpdateServiceTest, RefusedReleasesChangeNothing) {
  struct Case {
    const char* name;
    // Called in the loop below, not while the table is built, so each release is published just
    // before its install and the folder number foretold in publish_signed() holds.
    std::function<std::string()> publish;
    const char* error;  // part of the one error install() answers
  };
  // Flips one bit at index 150000 of 300000. The length stays the same, so only the signature can
  // tell.
  auto flip_byte = [](std::string&, std::string& pkg) { pkg[pkg.size() / 2] ^= 0x01; };
  // Cuts the signature file's text. The base64 for the manifest is made afterwards and is well
  // formed, so the fault is found in the signature itself.
  auto cut_sig = [](std::string& sig, std::string&) { sig.resize(sig.size() / 2); };
  auto garbage_sig = [](std::string& sig, std::string&) {
    sig = "untrusted comment: x\nnot base64!\n";
  };
  // Changes the last digit of the time; 20 is the length of "timestamp:" plus ten digits. The
  // package still matches its signature, so the case depends on the comment being verified
  // separately.
  auto swap_comment = [](std::string& sig, std::string&) {
    size_t at = sig.find("timestamp:1796000000");
    ASSERT_NE(at, std::string::npos);
    sig.replace(at, 20, "timestamp:1796000001");
  };
  // The package of an older release, genuinely signed as that version, under a manifest that
  // offers it as 1.0.1; then the same with its comment rewritten to name 1.0.1.
  const auto older = std::optional<std::string>(release_comment("1.0.0"));
  // Rewrites both places that name the version, the file name and the version field. The loop ends
  // because the replacement does not contain the text searched for.
  auto claim_newer = [](std::string& sig, std::string&) {
    for (size_t at; (at = sig.find("1.0.0")) != std::string::npos;) sig.replace(at, 5, "1.0.1");
  };
  // Removes eight characters from the second line, the one after the untrusted comment. Eight
  // base64 characters are six whole bytes, so the line still decodes and is refused for its
  // length.
  auto short_sig_line = [](std::string& sig, std::string&) {
    size_t line = sig.find('\n') + 1;
    sig.erase(line + 8, 8);
  };
  std::vector<Case> cases = {
      {"tampered package", [&] { return publish_signed(*key_, false, flip_byte); },
       "the package does not match its signature"},
      {"tampered legacy package", [&] { return publish_signed(*key_, true, flip_byte); },
       "the package does not match its signature"},
      {"signed by another key", [&] { return publish_signed(*other_); }, "signed by another key"},
      {"tampered trusted comment", [&] { return publish_signed(*key_, false, swap_comment); },
       "the trusted comment does not match its signature"},
      {"older release under a newer manifest",
       [&] { return publish_signed(*key_, false, {}, false, older); },
       "the package was signed as version 1.0.0, the manifest offers 1.0.1"},
      {"older release with its comment rewritten",
       [&] { return publish_signed(*key_, false, claim_newer, false, older); },
       "the trusted comment does not match its signature"},
      {"signature naming no version",
       [&] { return publish_signed(*key_, false, {}, false, std::nullopt); },
       "the signature names no version"},
      {"signature naming two versions",
       [&] {
         // The comment is genuinely signed and its first version matches the manifest, so taking
         // the first one found would let it through.
         return publish_signed(*key_, false, {}, false,
                               release_comment("1.0.1") + "\tversion:1.0.0");
       },
       "the signature names more than one version"},
      {"truncated signature", [&] { return publish_signed(*key_, false, cut_sig); },
       "invalid signature"},
      {"signature line too short", [&] { return publish_signed(*key_, false, short_sig_line); },
       "invalid signature: malformed signature line"},
      {"malformed signature", [&] { return publish_signed(*key_, false, garbage_sig); },
       "invalid signature"},
      {"signature not base64 at all",
       [&] { return publish(manifest("1.0.1", "{{sim_base}}/nowhere", "%%%"), "x"); },
       "invalid signature"},
      {"manifest not JSON", [&] { return publish("{\"version\": \"1.0.1\","); },
       "invalid release manifest"},
      {"manifest without version", [&] { return publish(R"({"notes": "n", "platforms": {}})"); },
       "invalid release manifest: no \"version\""},
      {"manifest with a bad version", [&] { return publish(R"({"version": "1.1"})"); },
       "invalid release manifest: invalid version \"1.1\""},
      {"manifest without this platform",
       [&] { return publish(R"({"version": "1.0.1", "platforms": {"windows-x86_64": {}}})"); },
       "invalid release manifest: no package for linux-x86_64"},
      {"notes of the wrong type", [&] { return publish(manifest("1.0.1", "https://x/p", "s", 5)); },
       "invalid release manifest: \"notes\" is not a string"},
      {"no manifest (404)", [&] { return sim_->base() + "/app/missing"; },
       "update endpoint answered HTTP 404"},
      {"package missing (404)",
       [&] {
         // The signature is valid and no package is published, which leaves the download as the
         // step that fails.
         std::string sig = base64(signature_of(*key_, package_bytes()));
         return publish(manifest("1.0.1", "{{sim_base}}/app/nothing-here", sig));
       },
       "update package download answered HTTP 404"},
      {"unreachable endpoint", [&] { return std::string("http://127.0.0.1:1"); },
       "network error: "},
  };
  // The old build is not written again between cases: each one relies on those before it having
  // left the file alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto svc = service(c.publish());
    auto installed = svc.install();
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), HasSubstr(c.error));
    expect_untouched();
  }
}

TEST_F(UpdateServiceTest, DownloadCutShortChangesNothing) {
  // A host that announces the whole package and closes the connection halfway through.
  const std::string pkg = package_bytes();
  httplib::Server host;
  host.Get("/pkg", [&](const httplib::Request&, httplib::Response& res) {
    // The full size is announced. The first call, at offset 0, sends 150000 bytes; the next finds
    // the offset at half and returns false, which ends the transfer early.
    res.set_content_provider(pkg.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= pkg.size() / 2) return false;
                               sink.write(pkg.data(), pkg.size() / 2);
                               return true;
                             });
  });
  // Bound before the thread starts, so the port is known when the manifest is written.
  int port = host.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { host.listen_after_bind(); });

  std::string sig = base64(signature_of(*key_, pkg));
  auto svc =
      service(publish(manifest("1.0.1", "http://127.0.0.1:" + std::to_string(port) + "/pkg", sig)));
  auto installed = svc.install();
  // The server is stopped and joined before any assertion: an ASSERT that returned with the thread
  // still joinable would end the whole test program.
  host.stop();
  serving.join();
  ASSERT_FALSE(installed);
  EXPECT_THAT(installed.error(), HasSubstr("update package download failed: "));
  expect_untouched();
}

TEST_F(UpdateServiceTest, SizeLimitsStopTheTransfer) {
  // The release is correctly signed, so the limits are the only reason left to refuse it.
  auto base = publish_signed(*key_);
  UpdateSettings s = settings(base);
  s.max_package_bytes = 4096;
  auto installed = UpdateService(s).install();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "update package is larger than 4096 bytes");
  expect_untouched();

  s.max_manifest_bytes = 64;
  auto offer = UpdateService(s).check();
  ASSERT_FALSE(offer);
  EXPECT_EQ(offer.error(), "release manifest is larger than 64 bytes");
}

// The release would install under the usual settings. Only the key setting differs, and check()
// must refuse as well as install(), so that no update is offered that could not be verified.
TEST_F(UpdateServiceTest, ABuildWithoutAKeyNeverInstalls) {
  auto base = publish_signed(*key_);
  for (const char* key : {"", "bm90IGEga2V5"}) {
    SCOPED_TRACE(key);
    UpdateSettings s = settings(base);
    s.public_key = key;
    UpdateService svc(s);
    auto offer = svc.check();
    ASSERT_FALSE(offer);
    EXPECT_THAT(offer.error(), HasSubstr("updates are off: "));
    auto installed = svc.install();
    ASSERT_FALSE(installed);
    EXPECT_THAT(installed.error(), HasSubstr("updates are off: "));
    expect_untouched();
  }
}

TEST_F(UpdateServiceTest, AFolderTheUserCannotWriteChangesNothing) {
  auto base = publish_signed(*key_);
  // Root writes everywhere, so the install runs as an unprivileged user in a child process.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
  ::chmod(installed_.parent_path().c_str(), 0555);
  UpdateSettings s = settings(base);
  // The child works on a copy of this process's memory, so its result has to come back as text
  // through a pipe.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // The group is changed first, because after setuid() the process may no longer do so. Exit
    // code 2 makes the parent's status check fail; a run that is not root skips the switch.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    auto installed = UpdateService(s).install();
    std::string text = installed ? "ok" : installed.error();
    (void)!write(out[1], text.data(), text.size());
    // _exit() skips exit handlers and static destructors, which belong to the parent. Returning
    // instead would run the rest of the test a second time.
    _exit(0);
  }
  // While the parent holds a write end, the read loop below would never see the end of the pipe.
  close(out[1]);
  std::string text;
  char buf[512];
  // Reads to the end before waiting for the child, so a child blocked on a full pipe cannot hold
  // up both.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ::chmod(installed_.parent_path().c_str(), 0755);
  // Checked only after the folder's mode is restored, since a failure returns at once and the
  // folder must still be removable.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_THAT(text,
              ::testing::StartsWith("cannot install the update: cannot write to " +
                                    installed_.parent_path().string() + ": Permission denied"));
  expect_untouched();
}

TEST(VersionOrder, FollowsSemanticVersioning) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Numbers compare as numbers (1.10.0 is above 1.9.9), a pre-release sorts below its release, a
  // longer list of identifiers above its own prefix, and a numeric identifier below a word. The
  // expected values are exactly -1, 0 and 1, not just a sign.
  for (const Case& c :
       {Case{"1.0.1", "1.0.0", 1}, Case{"1.0.0", "1.0.0", 0}, Case{"1.10.0", "1.9.9", 1},
        Case{"2.0.0", "10.0.0", -1}, Case{"1.0.0-rc.1", "1.0.0", -1},
        Case{"1.0.0-alpha", "1.0.0-alpha.1", -1}, Case{"1.0.0-alpha.10", "1.0.0-alpha.9", 1},
        Case{"1.0.0-1", "1.0.0-alpha", -1}, Case{"v1.2.3+abc", "1.2.3", 0}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto r = compare_versions(c.a, c.b);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.order);
  }
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "1.x.0", "1.0.0-", "1.0.0-a..b", "-1.0.0"}) {
    SCOPED_TRACE(bad);
    // False here means that the result holds an error, not that the order is 0: an equal pair
    // gives a result that tests true.
    EXPECT_FALSE(compare_versions(bad, "1.0.0"));
  }
}

TEST(MinisignKey, ReadsTheBuildSettingForm) {
  TempDir dir;
  KeyPair key(dir.path(), "k");
  const std::string file = read_file(key.pub);
  auto parsed = minisign::parse_public_key_setting(base64(file));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(base64(file).size(), 152u);
  // minisign names the key by its id in the file's comment.
  EXPECT_THAT(file, HasSubstr("minisign public key " + minisign::key_id_hex(parsed->id)));
  // ... without leading zeros (from a key whose comment reads "F1424E0887F3A2B").
  EXPECT_EQ(minisign::key_id_hex({0x2B, 0x3A, 0x7F, 0x88, 0xE0, 0x24, 0x14, 0x0F}),
            "F1424E0887F3A2B");
  // The outer base64 and the two-line form are fine, but four characters hold at most three bytes,
  // too few for a key.
  EXPECT_FALSE(minisign::parse_public_key_setting(base64("untrusted comment: x\nRWQ=\n")));
}

}  // namespace
}  // namespace tessary::update
