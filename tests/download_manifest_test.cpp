// Album manifests (file form, tolerant reading, merging writes), the skip test, the media count
// and the estimate, down to the estimate_backup command.

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "download/estimate.hpp"
#include "download/folder_contents.hpp"
#include "download/manifest.hpp"
#include "support/fixtures.hpp"

using namespace tessary;
using namespace tessary::download;
using tessary::testing::read_file;
using tessary::testing::TempDir;
using tessary::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Exercises album manifests from their text form up to the estimate command: serialising and
// parsing, journal rows folded into the file, folder listings checked against direct probing of
// the file system, and the media count behind the estimate. Tests that write to disk do so in a
// temporary folder of their own, and the fixtures create the folders they need in SetUp. Texts are
// compared byte for byte where the form matters and as Manifest values where only the content
// does. Order matters inside a test: rows are journaled, read back and then folded, and later
// steps check what earlier ones left on disk.
TEST(ManifestFile, IsPrettyInFixedOrderWithoutTrailingNewline) {
  Manifest m;
  // The two entries cover both ways of having no value: an absent version is left out of the text
  // altogether, while an empty "at" is still written as "".
  m.photos["52001"] = {"12_Harbour at dusk.jpg", std::nullopt, "2024-05-01 09:30:12"};
  m.photos["52002"] = {"13_Zoë.png", "a1b2c3", ""};
  EXPECT_EQ(serialize_manifest(m),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"photos\": {\n"
            "    \"52001\": {\n"
            "      \"file\": \"12_Harbour at dusk.jpg\",\n"
            "      \"at\": \"2024-05-01 09:30:12\"\n"
            "    },\n"
            "    \"52002\": {\n"
            "      \"file\": \"13_Zoë.png\",\n"
            "      \"version\": \"a1b2c3\",\n"
            "      \"at\": \"\"\n"
            "    }\n"
            "  }\n"
            "}");
  // The round trip has to keep that difference: the missing version comes back as nullopt and the
  // empty time as an empty string.
  EXPECT_EQ(parse_manifest(serialize_manifest(m)), m);
}

TEST(ManifestFile, ReadingAppliesDefaultsAndRejectsMalformedFiles) {
  auto extra = parse_manifest(
      R"({"schemaVersion": 3, "tool": "x", "photos": {"1": {"file": "1_a.jpg", "size": 9}}})");
  ASSERT_TRUE(extra);
  // Reading keeps a version number it does not know. Only writing sets it back to 1.
  EXPECT_EQ(extra->schema_version, 3u);
  EXPECT_EQ(extra->photos.at("1"), (ManifestEntry{"1_a.jpg", std::nullopt, ""}));

  auto bare = parse_manifest("{}");
  ASSERT_TRUE(bare);
  // A text without the member reads as 0, whereas a default Manifest carries 1, so the two do not
  // compare equal even when both have no photos.
  EXPECT_EQ(bare->schema_version, 0u);
  EXPECT_TRUE(bare->photos.empty());

  // One bad photo entry rejects the whole text, unlike a bad album record, which is dropped alone.
  // 4294967296 is 2^32, one more than a uint32_t can hold, so it must be refused and not wrap
  // round to 0.
  const char* malformed[] = {
      R"({"photos": {"1": {"at": "x"}}})",             // entry without file
      R"({"photos": {"1": {"file": 5}}})",             // file of the wrong type
      R"({"photos": {"1": {"file": "a", "at": 1}}})",  // at of the wrong type
      R"({"photos": []})",
      R"({"schemaVersion": -1})",
      R"({"schemaVersion": 4294967296})",
      R"({"schemaVersion": "1"})",
      "[]",
      "not json",
      "",
  };
  for (const char* text : malformed) EXPECT_FALSE(parse_manifest(text)) << text;
}

// What a tree of the text holds decides, also where a quick read of the usual form could go
// astray: repeated members (the later one stands), null versions, escapes in keys and values.
TEST(ManifestFile, ReadsWhatATreeOfTheTextHolds) {
  // Albums default to none, so a case that expects an album record to be dropped just leaves the
  // argument out.
  auto manifest = [](uint32_t schema, std::map<std::string, ManifestEntry> photos,
                     std::map<std::string, RememberedAlbum> albums = {}) {
    return Manifest{schema, std::move(photos), std::move(albums)};
  };
  // The same record as a value and as text. The text is spliced into the cases below, so the two
  // must be changed together.
  const RememberedAlbum nine{"7", 1, 0, "Square", {{"1", "b"}}};
  const std::string nine_text =
      R"({"dateUpdate": "7", "photos": 1, "videos": 0, "size": "Square", "items": [{"id": "1",
          "title": "b"}]})";
  // A member that is later repeated must not be judged early: "photos" holding a file of 5 would
  // reject the text, but the empty "photos" after it replaces it and the text reads as no photos.
  // It works the other way for album "9" too: a good record followed by one with only a size
  // leaves no album.
  const struct {
    std::string text;
    Manifest read;
  } cases[] = {
      {R"({"schemaVersion": 2, "photos": {"1": {"file": "a.jpg", "file": "b.jpg", "version": "v",
           "version": null}}, "schemaVersion": 1})",
       manifest(1, {{"1", {"b.jpg", std::nullopt, ""}}})},
      {R"({"photos": {"1": {"file": "a.jpg"}, "1": {"file": "c.jpg", "at": "x"}}})",
       manifest(0, {{"1", {"c.jpg", std::nullopt, "x"}}})},
      {R"({"photos": {"1": {"file": "a.jpg"}}, "photos": {"2": {"file": "b.jpg"}}})",
       manifest(0, {{"2", {"b.jpg", std::nullopt, ""}}})},
      {R"({"photos": {"1": {"file": 5}}, "photos": {}})", manifest(0, {})},
      {R"({"albums": {"9": )" + nine_text + R"(}, "albums": null})", manifest(0, {})},
      {R"({"albums": 3, "albums": {"9": )" + nine_text + "}}", manifest(0, {}, {{"9", nine}})},
      {R"({"albums": {"9": {"items": 1}, "9": )" + nine_text + "}}",
       manifest(0, {}, {{"9", nine}})},
      {R"({"albums": {"9": )" + nine_text + R"(, "9": {"size": "Square"}}})", manifest(0, {})},
      {R"({"photos": {"\u0031\u00e9": {"file": "caf\u00e9 \"x\"\/.jpg", "at": "\ud83d\ude00"}}})",
       manifest(0, {{"1é", {"café \"x\"/.jpg", std::nullopt, "😀"}}})},
      {" \n{\"schemaVersion\": 0, \"x\": [1, {\"y\": -2.5e3}, null, true]}\t", manifest(0, {})},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_manifest(c.text), c.read) << c.text;

  // Each of these begins like a usable manifest, so a reader that stops checking once it has its
  // entries would accept it. They hold a trailing comma, a stray word before the last brace, the
  // byte FF, which cannot occur in UTF-8, and a high surrogate without its partner.
  const char* not_json[] = {
      R"({"photos": {"1": {"file": "a.jpg"},}})",
      R"({"photos": {"1": {"file": "a.jpg"}}} x)",
      "{\"photos\": {\"1\": {\"file\": \"\xff.jpg\"}}}",
      R"({"photos": {"1": {"file": "\ud800.jpg"}}})",
  };
  for (const char* text : not_json) EXPECT_FALSE(parse_manifest(text)) << text;
}

// A fingerprint is an optional member of a row: kept through the text and the journal, and one
// that is not 64 lower-case hex digits reads as none (the file is checked again), whichever
// reader takes the text.
TEST(ManifestFile, KeepsAFingerprintAndReadsOneThatIsNotAsNone) {
  // A SHA-256 is 32 bytes, which makes 64 hex digits. The rejected variants each break one rule:
  // upper case, 63 digits, a letter beyond f, a number, a null.
  const std::string sha(64, 'a');
  const std::string with = R"({"photos": {"1": {"file": "a.jpg", "sha256": ")";
  const struct {
    std::string text;
    std::optional<std::string> sha256;
  } cases[] = {
      {with + sha + R"("}}})", sha},
      {with + std::string(64, 'A') + R"("}}})", std::nullopt},
      {with + std::string(63, 'a') + R"("}}})", std::nullopt},
      {with + std::string(64, 'g') + R"("}}})", std::nullopt},
      {R"({"photos": {"1": {"file": "a.jpg", "sha256": 7}}})", std::nullopt},
      {R"({"photos": {"1": {"file": "a.jpg", "sha256": null}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_TRUE(m) << c.text;
    // The whole entry is compared, so a bad fingerprint may cost only itself. This is milder than
    // for "file" or "at", where a wrong type rejects the text.
    EXPECT_EQ(m->photos.at("1"), (ManifestEntry{"a.jpg", std::nullopt, "", c.sha256})) << c.text;
  }

  Manifest m;
  m.photos["1"] = {"a.jpg", "v", "2026-12-01 10:00:00", sha};
  m.photos["2"] = {"b.jpg", std::nullopt, "2026-12-01 10:00:00"};
  EXPECT_EQ(parse_manifest(serialize_manifest(m)), m);

  // Through a run's journal and its fold: a row saved again without a fingerprint replaces the
  // old one whole (its file is another now).
  TempDir tmp;
  write_file(tmp / "a-B" / kManifestFileName, serialize_manifest(m));
  // Row "3" is new and row "1" replaces an entry that had a fingerprint, while "2" stays in the
  // manifest file alone. The load that follows therefore has to combine both sources.
  journal_rows(
      tmp.path(), "2026-12-02 08:00:00",
      {{"a-B",
        {{"3", "c.jpg", std::nullopt, std::string(64, 'c')}, {"1", "a.jpg", "w", std::nullopt}}}});
  const Manifest journaled = load_manifest(tmp / "a-B");
  EXPECT_EQ(journaled.photos.at("3").sha256, std::string(64, 'c'));
  EXPECT_EQ(journaled.photos.at("1").sha256, std::nullopt);
  fold_journals(tmp.path(), {"a-B"});
  // Folding may change only where the rows are kept, not what a reader sees, so the result must
  // equal the load made before it.
  EXPECT_EQ(load_manifest(tmp / "a-B"), journaled);
  EXPECT_FALSE(fs::exists(tmp / "a-B" / kJournalFileName));
}

TEST(ManifestFile, LoadNeverFails) {
  TempDir tmp;
  EXPECT_EQ(load_manifest(tmp / "missing"), Manifest{});
  write_file(tmp / kManifestFileName, R"({"photos": {"1": {"at": "x"}}})");
  Manifest empty = load_manifest(tmp.path());
  // The text is refused as a whole and a default Manifest takes its place, hence version 1 here
  // and not the 0 that a readable text without a version gives.
  EXPECT_EQ(empty.schema_version, 1u);
  EXPECT_TRUE(empty.photos.empty());
}

TEST(ManifestFile, RemembersAlbumsAndDropsOnlyARecordItCannotRead) {
  Manifest m;
  m.photos["1"] = {"1_a.jpg", std::nullopt, ""};
  m.albums["72157001"] = {"1700000000", 1, 0, "Original", {{"1", "a"}}};
  const std::string text = serialize_manifest(m);
  // Only the start of the section is matched. That fixes its key, its nesting and the two-space
  // indent without tying the test to the rest of the record.
  EXPECT_NE(text.find("\"albums\": {\n    \"72157001\": {\n      \"dateUpdate\": \"1700000000\""),
            std::string::npos)
      << text;
  EXPECT_EQ(parse_manifest(text), m);
  EXPECT_EQ(serialize_manifest(Manifest{}).find("albums"), std::string::npos)
      << "a manifest without albums reads as it always did";

  // Each record differs from a readable one in a single point: a date that is a number, a negative
  // count, no videos, no size, items that are not a list, an item without a title, and a record
  // that is not an object.
  const char* unreadable[] = {
      R"({"dateUpdate": 5, "photos": 1, "videos": 0, "size": "Original", "items": []})",
      R"({"dateUpdate": "5", "photos": -1, "videos": 0, "size": "Original", "items": []})",
      R"({"dateUpdate": "5", "photos": 1, "size": "Original", "items": []})",
      R"({"dateUpdate": "5", "photos": 1, "videos": 0, "items": []})",
      R"({"dateUpdate": "5", "photos": 1, "videos": 0, "size": "Original", "items": {}})",
      R"({"dateUpdate": "5", "photos": 1, "videos": 0, "size": "Original", "items": [{"id": "1"}]})",
      R"("x")",
  };
  for (const char* album : unreadable) {
    // The unreadable "9" stands before a good "8", so the reader has to carry on past it, and the
    // photo must survive as well. The empty title in "8" is valid; only a missing one is not.
    auto read =
        parse_manifest(std::string(R"({"photos": {"1": {"file": "1_a.jpg"}}, "albums": {"9": )") +
                       album + R"(, "8": {"dateUpdate": "5", "photos": 1, "videos": 0,
                               "size": "Square", "items": [{"id": "1", "title": ""}]}}})");
    ASSERT_TRUE(read) << album;
    EXPECT_EQ(read->photos.size(), 1u) << album;
    EXPECT_EQ(read->albums.count("9"), 0u) << album;
    EXPECT_EQ(read->albums.count("8"), 1u) << album;
  }
  EXPECT_TRUE(parse_manifest(R"({"photos": {}, "albums": []})")) << "albums of the wrong type";
}

TEST(ManifestFile, AnAlbumIsWholeWhileEveryItemsFileIsInTheFolder) {
  Manifest m;
  m.photos["1"] = {"1_a.jpg", std::nullopt, ""};
  m.photos["2"] = {"2_b.jpg", std::nullopt, ""};
  m.photos["3"] = {"../3_c.jpg", std::nullopt, ""};
  const RememberedAlbum two{"5", 2, 0, "Original", {{"1", "a"}, {"2", "b"}}};
  // The folder does not exist and the listings are passed as complete (true), so a positive answer
  // can come only from the listing.
  const fs::path dir = "/nonexistent-folder";
  EXPECT_TRUE(still_whole(two, m, dir, FolderContents::of({"1_a.jpg", "2_b.jpg"}, true)));
  EXPECT_FALSE(still_whole(two, m, dir, FolderContents::of({"1_a.jpg"}, true)));
  // The file 4_d.jpg is in the listing, but the manifest has no entry "4". A matching file alone
  // does not make an item count; its id has to lead to it through the manifest.
  EXPECT_FALSE(still_whole({"5", 1, 0, "Original", {{"4", "d"}}}, m, dir,
                           FolderContents::of({"4_d.jpg"}, true)))
      << "an item the manifest does not name";
  // The listing holds this very string, so only the check for a plain file name can turn it down.
  EXPECT_FALSE(still_whole({"5", 1, 0, "Original", {{"3", "c"}}}, m, dir,
                           FolderContents::of({"../3_c.jpg"}, true)))
      << "a name that is not a plain file name";
}

TEST(ManifestFile, RememberingRewritesOnlyWhatChanges) {
  TempDir tmp;
  const fs::path dir = tmp / "anna-Trip";
  fs::create_directories(dir);
  // The photo row is written first so that the later checks can show that remembering or
  // forgetting an album leaves the photos alone.
  write_manifests(tmp.path(), "", {{"anna-Trip", {{"1", "1_a.jpg", std::nullopt}}}});
  const RememberedAlbum trip{"5", 1, 0, "Original", {{"1", "a"}}};
  remember_albums(tmp.path(), {{"anna-Trip", {{"72157001", trip}}}});
  const std::string remembered = read_file(dir / kManifestFileName);
  EXPECT_EQ(load_manifest(dir).albums.at("72157001"), trip);
  EXPECT_EQ(load_manifest(dir).photos.size(), 1u);

  // A rewrite goes through a new file and a rename: the same inode means no rewrite.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat((dir / kManifestFileName).c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  // A nullopt asks for a record to be forgotten. Here one record is the same as before and the
  // other was never there, so neither is a change and the file must not be rewritten.
  remember_albums(tmp.path(), {{"anna-Trip", {{"72157001", trip}, {"72157002", std::nullopt}}}});
  EXPECT_EQ(inode(), before) << "nothing changed";
  EXPECT_EQ(read_file(dir / kManifestFileName), remembered);

  // This time the id is present, so nullopt removes it. Entries under "photos" are not affected.
  remember_albums(tmp.path(), {{"anna-Trip", {{"72157001", std::nullopt}}}});
  EXPECT_TRUE(load_manifest(dir).albums.empty());
  EXPECT_EQ(load_manifest(dir).photos.size(), 1u);
}

// Gives each test an empty destination with just the folder anna-Trip. Tests that need another
// folder make it themselves, since a missing folder is one of the cases under test.
class ManifestWrite : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  fs::path dest = tmp / "dest";
  void SetUp() override { fs::create_directories(dest / "anna-Trip"); }
  fs::path file(const std::string& folder) { return dest / folder / kManifestFileName; }
};

TEST_F(ManifestWrite, MergesIntoEarlierEntriesAndReplacesSameIds) {
  write_manifests(dest, "2024-05-01 09:30:12",
                  {{"anna-Trip", {{"1", "1_a.jpg", "v1"}, {"2", "2_b.jpg", std::nullopt}}}});
  // The time belongs to the call and goes to the rows it brings. Entry "1" keeps its first time,
  // while "2" is replaced whole, with new name, version and the empty time of this call, and "3"
  // is added.
  write_manifests(dest, "", {{"anna-Trip", {{"2", "2_B.jpg", "v2"}, {"3", "3_c.mp4", "v3"}}}});
  EXPECT_EQ(read_file(file("anna-Trip")),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"photos\": {\n"
            "    \"1\": {\n"
            "      \"file\": \"1_a.jpg\",\n"
            "      \"version\": \"v1\",\n"
            "      \"at\": \"2024-05-01 09:30:12\"\n"
            "    },\n"
            "    \"2\": {\n"
            "      \"file\": \"2_B.jpg\",\n"
            "      \"version\": \"v2\",\n"
            "      \"at\": \"\"\n"
            "    },\n"
            "    \"3\": {\n"
            "      \"file\": \"3_c.mp4\",\n"
            "      \"version\": \"v3\",\n"
            "      \"at\": \"\"\n"
            "    }\n"
            "  }\n"
            "}");
  // Nothing but the manifest is left behind by the temporary-file write.
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(dest / "anna-Trip")) names.push_back(e.path());
  EXPECT_EQ(names, std::vector<fs::path>{file("anna-Trip")});
}

TEST_F(ManifestWrite, RewritesUnknownVersionsAndDropsUnknownKeys) {
  write_file(
      file("anna-Trip"),
      R"({"schemaVersion": 3, "extra": true, "photos": {"9": {"file": "9_z.jpg", "x": 1}}})");
  // The merge keeps entry "9" but not what surrounds it: version 3 becomes 1, "extra" and "x" are
  // gone, and the "at" it never had is written as "". The new row comes first because ids are
  // sorted.
  write_manifests(dest, "s", {{"anna-Trip", {{"1", "1_a.jpg", std::nullopt}}}});
  EXPECT_EQ(read_file(file("anna-Trip")),
            "{\n  \"schemaVersion\": 1,\n  \"photos\": {\n"
            "    \"1\": {\n      \"file\": \"1_a.jpg\",\n      \"at\": \"s\"\n    },\n"
            "    \"9\": {\n      \"file\": \"9_z.jpg\",\n      \"at\": \"\"\n    }\n  }\n}");
}

TEST_F(ManifestWrite, CorruptFileIsReplacedWithThisRunsEntriesOnly) {
  // The text breaks off inside an entry, so it reads as an empty manifest and the merge has only
  // this call's row to write.
  write_file(file("anna-Trip"), "{\"photos\": {\"1\": ");
  write_manifests(dest, "s", {{"anna-Trip", {{"2", "2_b.jpg", std::nullopt}}}});
  auto m = load_manifest(dest / "anna-Trip");
  EXPECT_EQ(m.photos.size(), 1u);
  EXPECT_EQ(m.photos.at("2").file, "2_b.jpg");
}

TEST_F(ManifestWrite, FoldersWithoutRowsAreLeftUntouched) {
  // Both the spacing and the version 7 would be lost in a rewrite, so equal bytes show that the
  // file was not written.
  const std::string odd = "{ \"schemaVersion\": 7 }";
  write_file(file("anna-Trip"), odd);
  write_manifests(dest, "s", {{"anna-Trip", {}}});
  EXPECT_EQ(read_file(file("anna-Trip")), odd);
}

TEST_F(ManifestWrite, AnUnwritableFolderDoesNotStopTheOthers) {
  fs::create_directories(dest / "anna-Zoo");
  // The missing folder comes first, both in this list and by name, so the failure happens before
  // the other two are written.
  write_manifests(dest, "s",
                  {{"anna-Gone", {{"1", "1_a.jpg", std::nullopt}}},  // folder does not exist
                   {"anna-Trip", {{"2", "2_b.jpg", std::nullopt}}},
                   {"anna-Zoo", {{"3", "3_c.jpg", std::nullopt}}}});
  EXPECT_FALSE(fs::exists(dest / "anna-Gone"));
  EXPECT_EQ(load_manifest(dest / "anna-Trip").photos.count("2"), 1u);
  EXPECT_EQ(load_manifest(dest / "anna-Zoo").photos.count("3"), 1u);
}

TEST_F(ManifestWrite, PhotoSelectionWithEmptyFolderWritesIntoTheDestination) {
  // An empty folder name stands for the destination itself, which is where its manifest goes.
  write_manifests(dest, "s", {{"", {{"1", "1_a.jpg", std::nullopt}}}});
  EXPECT_EQ(load_manifest(dest).photos.count("1"), 1u);
}

// The journal a run appends to after every chunk: what it holds is part of the manifest for
// every reader, whatever became of the run, until the end of a run folds it in.
TEST_F(ManifestWrite, JournalRowsCountFromTheMomentTheyAreWrittenAndAreFoldedInOnce) {
  // The times s0, s1 and s2 mark which step wrote an entry, so the checks below can tell an old
  // entry from a journaled one.
  write_manifests(dest, "s0", {{"anna-Trip", {{"1", "1_a.jpg", "v1"}, {"2", "2_b.jpg", "v2"}}}});
  const std::string before = read_file(file("anna-Trip"));
  journal_rows(dest, "s1", {{"anna-Trip", {{"2", "2_B.jpg", std::nullopt}}}});
  // A second call for the same folder has to append. If it started the journal afresh, the new row
  // for "2" would be lost.
  journal_rows(dest, "s1", {{"anna-Trip", {{"3", "3_c.mp4", "v3"}}}});

  // A run that never ended: its rows are read, the manifest itself is as it was.
  EXPECT_EQ(read_file(file("anna-Trip")), before);
  Manifest seen = load_manifest(dest / "anna-Trip");
  EXPECT_EQ(seen.photos.size(), 3u);
  EXPECT_EQ(seen.photos.at("1"), (ManifestEntry{"1_a.jpg", "v1", "s0"}));
  // The journaled row has no version and the earlier "v2" must not shine through: a row replaces
  // the entry as a whole.
  EXPECT_EQ(seen.photos.at("2"), (ManifestEntry{"2_B.jpg", std::nullopt, "s1"}));
  EXPECT_EQ(seen.photos.at("3"), (ManifestEntry{"3_c.mp4", "v3", "s1"}));

  // Folding writes exactly that and drops the journal; folders without one are not touched.
  fs::create_directories(dest / "anna-Zoo");
  fold_journals(dest, {"anna-Trip", "anna-Zoo", "anna-Gone"});
  EXPECT_FALSE(fs::exists(dest / "anna-Trip" / kJournalFileName));
  // Parses the file itself and does not go through load_manifest, which would also read a journal.
  // The rows therefore have to be in the manifest proper.
  EXPECT_EQ(parse_manifest(read_file(file("anna-Trip"))), seen);
  EXPECT_FALSE(fs::exists(file("anna-Zoo")));
  EXPECT_FALSE(fs::exists(dest / "anna-Gone"));

  // Rows merged at the end of a run take the journal with them.
  journal_rows(dest, "s2", {{"anna-Trip", {{"4", "4_d.jpg", std::nullopt}}}});
  // Row "4" is only in the journal and "5" only in this call. Together with the three folded
  // entries that makes the five expected below, and "4" keeps the time it was journaled with.
  write_manifests(dest, "s2", {{"anna-Trip", {{"5", "5_e.jpg", std::nullopt}}}});
  EXPECT_FALSE(fs::exists(dest / "anna-Trip" / kJournalFileName));
  auto m = parse_manifest(read_file(file("anna-Trip")));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->photos.size(), 5u);
  EXPECT_EQ(m->photos.at("4").at, "s2");
}

// A kill can cut the journal's last line short, and a hand can damage it: what is readable
// still counts, and a line written after a cut one is not swallowed by it.
TEST_F(ManifestWrite, AJournalLineThatCannotBeReadIsSkipped) {
  write_file(dest / "anna-Trip" / kJournalFileName,
             "{\"id\":\"1\",\"file\":\"1_a.jpg\",\"at\":\"s\"}\n"
             "not json\n"
             "{\"id\":\"2\",\"at\":\"s\"}\n"  // no file
             "[1]\n"
             "{\"id\":\"3\",\"file\":\"3_c.jpg\",\"at\":\"s\"}\n"
             "{\"id\":\"4\",\"file\":\"4_d");
  // The journal ends in the middle of row "4" with no line break. The new row must start on a line
  // of its own, or it would join the cut one and both would be unreadable.
  journal_rows(dest, "s", {{"anna-Trip", {{"5", "5_e.jpg", std::nullopt}}}});
  Manifest m = load_manifest(dest / "anna-Trip");
  std::vector<std::string> ids;
  for (const auto& [id, entry] : m.photos) ids.push_back(id);
  // Of the six lines only "1" and "3" can be read, and "5" comes from the call above. A bad line
  // does not end the reading, or "3" and "5" would be missing.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "5"}));
}

// The manifest lives in memory only and is handed straight to in_manifest, so a test can give it
// any entry without writing a manifest file.
class SkipTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp / "anna-Trip";
  Manifest manifest;
  void SetUp() override { fs::create_directories(dir); }
};

TEST_F(SkipTest, NameProbeFindsEveryProbedExtensionOnly) {
  // Each file is removed before the next is written, so a match can come only from the extension
  // being tried.
  for (std::string ext : {"jpg", "jpeg", "png", "gif", "mp4", "mov", "webp", "tiff"}) {
    write_file(dir / ("7_Harbour." + ext), "");
    EXPECT_EQ(probe_name(dir, "7_Harbour"), "7_Harbour." + ext);
    fs::remove(dir / ("7_Harbour." + ext));
  }
  for (std::string name : {"7_Harbour.JPG", "7_Harbour.bmp", "7_Harbour.jpg.part", "7_Harbour",
                           "8_Harbour.jpg", "7_Harbour .jpg"}) {
    write_file(dir / name, "");
  }
  EXPECT_EQ(probe_name(dir, "7_Harbour"), std::nullopt);
  EXPECT_EQ(probe_name(tmp / "missing", "7_Harbour"), std::nullopt);
  // Existence alone counts: an empty file, or even a folder, of that name.
  fs::create_directory(dir / "7_Harbour.mov");
  EXPECT_EQ(probe_name(dir, "7_Harbour"), "7_Harbour.mov");
}

TEST_F(SkipTest, ManifestEntryCountsWhileItsFileExists) {
  // The title changed since the earlier run: the probe misses, the manifest points to the old file.
  manifest.photos["52001"] = {"7_Old title.jpg", "v", "s"};
  write_file(dir / "7_Old title.jpg", "x");
  EXPECT_EQ(probe_name(dir, "7_New title"), std::nullopt);
  EXPECT_TRUE(in_manifest(dir, "52001", manifest));
  // An id without an entry does not count, although the folder still holds a file at this point.
  EXPECT_FALSE(in_manifest(dir, "52002", manifest));
  fs::remove(dir / "7_Old title.jpg");
  EXPECT_FALSE(in_manifest(dir, "52001", manifest));
}

TEST_F(SkipTest, ManifestEntriesThatAreNotPlainNamesNeverMatch) {
  // A hand-edited manifest must not make the folder itself, or a file elsewhere, count.
  write_file(tmp / "outside.jpg", "x");
  // All of these lead to something that exists. Joined to the folder, "" and "." name the folder
  // itself and ".." its parent, and an absolute path replaces the folder altogether. A bare check
  // for existence would accept every one.
  for (const std::string& file :
       std::vector<std::string>{"", ".", "..", "../outside.jpg", (tmp / "outside.jpg").string()}) {
    manifest.photos["1"] = {file, std::nullopt, ""};
    EXPECT_FALSE(in_manifest(dir, "1", manifest)) << file;
  }
}

// The skip test reads each folder once and looks names up in that listing; its answer must be
// the one probing the file system name by name gives, wherever the two could part: spellings a
// lookup might fold, the probing order, names that only start like a probed one, entries that are
// not files, and a folder that is not there.
TEST(FolderContents, AnswerWhatProbingTheFileSystemAnswers) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // "name/" makes a folder, "name@" a dangling link
    std::string base;
  } cases[] = {
      {"nothing", {}, "1_A"},
      {"the first probed extension", {"1_A.jpg"}, "1_A"},
      {"probing order, not folder order", {"1_A.tiff", "1_A.png", "1_A.jpeg"}, "1_A"},
      {"jpg before a video's mp4", {"1_A.mp4", "1_A.jpg"}, "1_A"},
      {"only a video", {"1_A.mov"}, "1_A"},
      {"extension in another case", {"1_A.JPG", "1_A.Png"}, "1_A"},
      {"base in another case", {"1_a.jpg"}, "1_A"},
      {"both spellings", {"1_a.jpg", "1_A.JPG", "1_A.gif"}, "1_A"},
      {"composed and decomposed accent", {"1_Café.jpg"}, "1_Café"},
      {"an unprobed extension and leftovers",
       {"1_A.bmp", "1_A.heic", "1_A.jpg.part", "1_A.jpg.xmp", "1_A", "1_A.", "1_A.jpgx"},
       "1_A"},
      {"names that only start alike", {"1_A .jpg", "1_A.jpg ", "11_A.jpg", "1_AB.jpg"}, "1_A"},
      {"a base with a dot", {"1_a.jpg.jpg", "1_a.jpg"}, "1_a.jpg"},
      {"a folder under the name", {"1_A.webp/"}, "1_A"},
      {"a dangling link under the name", {"1_A.gif@"}, "1_A"},
      {"an own name beside the usual one", {"1_A.jpg", "1_A-52001.png"}, "1_A-52001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp / "anna-Trip";
    fs::create_directories(dir);
    for (const auto& f : c.files) {
      if (f.back() == '/') {
        fs::create_directory(dir / f.substr(0, f.size() - 1));
      } else if (f.back() == '@') {
        // Nothing is ever created at the link's target, so the name is in the folder's listing
        // while following it finds no file.
        fs::create_symlink(tmp / "gone", dir / f.substr(0, f.size() - 1));
      } else {
        write_file(dir / f, "x");
      }
    }
    // The direct probe supplies the expected answer, so none is written down in the cases. File
    // systems differ here: where case is folded, 1_a.jpg and 1_A.JPG are one file, and the listing
    // has to agree with whichever rule applies.
    const auto probed = probe_name(dir, c.base);
    EXPECT_EQ(FolderContents::read(dir).probe(dir, c.base), probed);
    // A listing whose misses go to the file system answers alike.
    EXPECT_EQ(FolderContents::of({}, false).probe(dir, c.base), probed);
  }
  TempDir tmp;
  EXPECT_EQ(FolderContents::read(tmp / "missing").probe(tmp / "missing", "1_A"), std::nullopt);
}

TEST(FolderContents, NamesAddedDuringARunAreFoundAndMissesAreAskedInProbingOrder) {
  TempDir tmp;
  // The folder was never made, so the listing starts out empty and only the added name can be
  // found.
  FolderContents names = FolderContents::read(tmp / "anna-Trip");
  names.add("3_Pier.png");
  EXPECT_EQ(names.probe(tmp / "anna-Trip", "3_Pier"), "3_Pier.png");
  // Where a lookup may find what the listing lacks, an earlier extension on disk comes first.
  write_file(tmp / "3_Pier.jpeg", "x");
  // Only the .jpeg is on disk and only the .png is in the listing, and jpeg is probed before png.
  // With false the miss for jpeg is looked up on disk and wins; with true the miss is final and
  // the search goes on to png.
  EXPECT_EQ(FolderContents::of({"3_Pier.png"}, false).probe(tmp.path(), "3_Pier"), "3_Pier.jpeg");
  EXPECT_EQ(FolderContents::of({"3_Pier.png"}, true).probe(tmp.path(), "3_Pier"), "3_Pier.png");
}

TEST(CountMediaFiles, CountsByFoldedExtensionDirectlyInsideOnly) {
  TempDir tmp;
  // The extension is compared without regard to case, so a.JPG and g.Mp4 count, and h..png counts
  // by its last part. The formats heic and tif are not counted, nor is .jpg, which has nothing
  // before its dot.
  for (std::string name :
       {"a.JPG", "b.jpeg", "c.heic", "d.tif", ".tessary-manifest.json", ".jpg", "credits.csv",
        "Tessary-report-latest.txt", "f.jpg.part", "g.Mp4", "h..png", "noext"}) {
    write_file(tmp / name, "");
  }
  fs::create_directory(tmp / "e.mov");               // a folder with a media extension counts
  fs::create_directories(tmp / "sub" / "deep.jpg");  // nothing below the first level does
  write_file(tmp / "sub" / "x.jpg", "");
  EXPECT_EQ(count_media_files(tmp.path()), 5u);  // a.JPG b.jpeg g.Mp4 h..png e.mov
  EXPECT_EQ(count_media_files(tmp / "missing"), 0u);
  EXPECT_EQ(count_media_files(tmp / "a.JPG"), 0u);  // not a folder
}

TEST(EstimateBackup, CountsEachAlbumsFolderCappedAtItsCount) {
  TempDir tmp;
  fs::create_directories(tmp / "anna-Trip");
  fs::create_directories(tmp / "anna-ab");
  for (int i = 0; i < 14; ++i) write_file(tmp / "anna-Trip" / (std::to_string(i) + "_x.jpg"), "");
  write_file(tmp / "anna-ab" / "1_x.png", "");
  // Albums "1" and "2" share a title and so a folder with 14 files: the first is capped at its
  // count of 10, the second gets 14 of 20. The title "a/b" loses its slash and leads to anna-ab
  // with one file, and "Zoo" has no folder and gets 0.
  auto rows = estimate_backup(
      tmp.path(), "anna", {{"1", "Trip", 10}, {"2", "Trip", 20}, {"3", "a/b", 5}, {"4", "Zoo", 3}});
  EXPECT_EQ(rows, (std::vector<AlbumEstimate>{{"1", 10}, {"2", 14}, {"3", 1}, {"4", 0}}));
  EXPECT_EQ(write_album_estimates(rows).dump(),
            R"([{"id":"1","alreadySaved":10},{"id":"2","alreadySaved":14},)"
            R"({"id":"3","alreadySaved":1},{"id":"4","alreadySaved":0}])");
  // Without a destination there is nothing to count, yet the album still gets its row, with 0.
  EXPECT_EQ(estimate_backup("", "anna", {{"1", "Trip", 10}}),
            (std::vector<AlbumEstimate>{{"1", 0}}));
}

// Runs estimate_backup through the command table. The three folders hold two, one and three media
// files for the owners "anna", none and "Jo", so the number returned shows which owner name was
// used.
class EstimateCommand : public ::testing::Test {
 protected:
  tessary::testing::TestApp t;
  // Refers to t.app, so it has to be declared after t.
  app::CommandTable table{t.app};
  void SetUp() override {
    for (std::string folder : {"anna-Trip", "-Trip", "Jo-Trip"}) {
      fs::create_directories(t.dir / "dest" / folder);
    }
    write_file(t.dir / "dest" / "anna-Trip" / "1_a.jpg", "");
    write_file(t.dir / "dest" / "anna-Trip" / "2_b.jpg", "");
    write_file(t.dir / "dest" / "-Trip" / "1_a.jpg", "");
    write_file(t.dir / "dest" / "Jo-Trip" / "1_a.mov", "");
    write_file(t.dir / "dest" / "Jo-Trip" / "2_a.mov", "");
    write_file(t.dir / "dest" / "Jo-Trip" / "3_a.mov", "");
  }
  void sign_in(const std::string& username) {
    keychain::Session s;
    s.user_nsid = "1@N00";
    s.username = username;
    t.app.session->replace(s);
  }
  // An immediate command answers before invoke returns.
  Result<OrderedJson> run(const Json& args) {
    // Filled by the callback, which holds a reference to this local. That works only because the
    // command answers before invoke returns. A command refused at the start and one that answers
    // with an error both reach the caller as a failed Result.
    std::optional<Result<OrderedJson>> answer;
    auto started = table.invoke("estimate_backup", args,
                                [&answer](Result<OrderedJson> r) { answer = std::move(r); });
    if (!started) return err("rejected: " + started.error());
    EXPECT_TRUE(answer.has_value());
    return answer ? std::move(*answer) : err("no answer");
  }
  // An absent owner leaves the member out, while Json(nullptr) sends an explicit null, so both can
  // be tested. The count of 100 is above what any of the folders holds, so the cap never alters
  // the result.
  Json args(std::optional<Json> owner) {
    Json a = {{"destDir", (t.dir / "dest").string()},
              {"albums", {{{"id", "72157"}, {"title", "Trip"}, {"count", 100}}}}};
    if (owner) a["ownerName"] = *owner;
    return a;
  }
  uint64_t saved(std::optional<Json> owner) {
    auto r = run(args(std::move(owner)));
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    // The expectation above does not end the function, so it must return before the failed result
    // is read. 999 cannot be mistaken for a real count, as the folders hold three files at most.
    if (!r.ok()) return 999;
    EXPECT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0]["id"], "72157");
    return (*r)[0]["alreadySaved"].get<uint64_t>();
  }
};

TEST_F(EstimateCommand, OwnerNameFallsBackToTheSignedInUser) {
  EXPECT_EQ(saved(std::nullopt), 1u);  // nobody signed in: the folder "-Trip"
  EXPECT_EQ(saved(Json("")), 1u);
  sign_in("anna");
  EXPECT_EQ(saved(std::nullopt), 2u);
  EXPECT_EQ(saved(Json("")), 2u);  // empty counts as absent
  EXPECT_EQ(saved(Json(nullptr)), 2u);
  // A name given with the command takes precedence, even though "anna" is signed in.
  EXPECT_EQ(saved(Json("Jo")), 3u);
}

TEST_F(EstimateCommand, MalformedArgumentsAreRejected) {
  // Starts from arguments that are otherwise complete and spoils one at a time, so the refusal can
  // only be due to that one.
  Json no_dest = args(std::nullopt);
  no_dest.erase("destDir");
  EXPECT_FALSE(run(no_dest).ok());
  Json bad_count = args(std::nullopt);
  bad_count["albums"][0]["count"] = -1;
  EXPECT_FALSE(run(bad_count).ok());
}

}  // namespace
