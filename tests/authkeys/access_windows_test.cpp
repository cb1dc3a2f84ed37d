// Who may change the files the sshd helper trusts, on Windows: the decision
// over an entry's owner and access list against a table of made-up ones
// (Wine derives every file's owner and access list from its Unix owner and
// mode, so most of these it cannot make), and the real reading, the walk
// from the volume's root and the helper's own folders on what Wine makes.

#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "authkeys/windows_scratch.h"
#include "platform/access.h"
#include "platform/access_windows.h"
#include "platform/files.h"
#include "platform/owner.h"
#include "platform/security_windows.h"

namespace {

using authkeys_test::makeEntry;
using authkeys_test::Scratch;
using authkeys_test::sddlOf;
using authkeys_test::sidOf;
using platform::AccessEntry;
using platform::EntryRole;
using platform::EntrySecurity;
using platform::Sid;
using platform::TrustedWriters;
using platform::Writers;

// Builds owners and access lists in memory, hands them to checkEntrySecurity and compares the
// whole error text, so a change of wording in the library shows here as well as a change of
// decision. The tables start from one ordinary entry, made by usual(), and vary it case by case,
// so that a verdict can be put down to what the case added. The RealEntries tests go the other
// way: they make files and folders in a scratch folder with makeEntry, then let the platform calls
// read them back and judge them. Their expected texts are put together in SetUp from the account
// that runs the tests.
const char* const kSystem = "S-1-5-18";
const char* const kAdmins = "S-1-5-32-544";
const char* const kUsers = "S-1-5-32-545";
const char* const kAuthenticated = "S-1-5-11";
const char* const kEveryone = "S-1-1-0";
const char* const kCreatorOwner = "S-1-3-0";
// Has no name in nameOf, as its one case must pass; were it refused, the error would call it "?".
const char* const kOwnerRights = "S-1-3-4";
const char* const kTrustedInstaller = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
// These two accounts are made up, so their names have to come from nameOf and not from the system.
const char* const kAlice = "S-1-5-21-1-2-3-1001";
const char* const kKeys = "S-1-5-21-1-2-3-1002";

// The names the table's accounts go by in errors.
std::string nameOf(const Sid& sid) {
  // Built once, on the first call, and keyed by the text form of each account.
  static const std::map<std::string, std::string> names = {
      {kSystem, "NT AUTHORITY\\SYSTEM"},
      {kAdmins, "BUILTIN\\Administrators"},
      {kUsers, "BUILTIN\\Users"},
      {kAuthenticated, "NT AUTHORITY\\Authenticated Users"},
      {kEveryone, "Everyone"},
      {kCreatorOwner, "CREATOR OWNER"},
      {kAlice, "HOST\\alice"},
      {kKeys, "HOST\\vellum-keys"},
      {kTrustedInstaller, "NT SERVICE\\TrustedInstaller"},
  };
  // Each key is turned into a Sid before comparing, as the errors hand over a Sid and not its
  // text.
  for (const auto& [sddl, name] : names) {
    if (sidOf(sddl.c_str()) == sid) return name;
  }
  // An account missing from the table gives "?" instead of stopping the test; it then shows up in
  // the compared error text.
  return "?";
}

// The mask goes in as given: GENERIC_WRITE stays GENERIC_WRITE and is not mapped to file rights
// first, so the check itself has to know the generic bits. With the default flags the entry
// applies to the file or folder itself and does not count as inherited.
AccessEntry allow(const char* sid, ACCESS_MASK mask, BYTE flags = 0) {
  return AccessEntry{AccessEntry::Kind::allow, ACCESS_ALLOWED_ACE_TYPE, flags, mask, sidOf(sid)};
}
// Takes no flags: the denying entries in the table all apply to the entry itself.
AccessEntry deny(const char* sid, ACCESS_MASK mask) {
  return AccessEntry{AccessEntry::Kind::deny, ACCESS_DENIED_ACE_TYPE, 0, mask, sidOf(sid)};
}

// As a file in C:\ProgramData\vellum made by an elevated administrator.
EntrySecurity usual(std::vector<AccessEntry> extra = {}, const char* owner = kAdmins) {
  EntrySecurity s;
  s.owner = sidOf(owner);
  // FILE_GENERIC_READ and FILE_GENERIC_EXECUTE both carry READ_CONTROL and SYNCHRONIZE, so a check
  // that took either of those for a right to change the file would refuse even this plain entry.
  s.dacl = {allow(kSystem, FILE_ALL_ACCESS), allow(kAdmins, FILE_ALL_ACCESS),
            allow(kUsers, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE)};
  // The extra entries come after the three usual ones, which must all pass, so the first account
  // an error can name is one the case added.
  s.dacl.insert(s.dacl.end(), extra.begin(), extra.end());
  return s;
}

// In the tables this only has to turn up in the error texts; what is judged is the EntrySecurity
// passed beside it.
const std::string kPath = "C:\\ProgramData\\vellum\\authorized-keys.conf";
// Ends the errors about who may write. Errors about the owner list the same accounts with "or" and
// so spell them out themselves.
const std::string kOnlyAdmins = "; it must be writable only by SYSTEM, Administrators and TrustedInstaller";

// Runs one table through both roles. The role decides which rights count: FILE_ADD_FILE for Users
// is refused on the target but passes on a folder on the way, where a new entry beside the path
// does not alter the path.
TEST(EntrySecurity, OnlyTheAdministratorsMayChangeWhatDecidesWhoLogsIn) {
  struct Case {
    const char* name;
    EntrySecurity security;
    EntryRole role;
    std::string error;  // empty: it passes
  };
  // An empty list and a NULL one mean opposite things on Windows: the first grants nobody
  // anything, the second grants everyone everything. The flag keeps them apart, and the list is
  // cleared so that the refusal can come from the flag alone.
  EntrySecurity nullDacl = usual();
  nullDacl.nullDacl = true;
  nullDacl.dacl.clear();
  // An owner that could not be read must give an error of its own, not be compared with the
  // permitted accounts.
  EntrySecurity noOwner = usual();
  noOwner.owner = Sid();
  // Owner and list stay the usual ones, which pass, so only the flag can cause the refusal. It is
  // tried in both roles.
  EntrySecurity link = usual();
  link.link = true;
  // The mask asks for reading only and the case is still refused: with a kind that is not read,
  // neither its account nor its effect is known. The "type 5" in the expected error is
  // ACCESS_ALLOWED_OBJECT_ACE_TYPE.
  EntrySecurity objectAce =
      usual({AccessEntry{AccessEntry::Kind::unknown, ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, FILE_GENERIC_READ, Sid()}});
  // The same unread kind, now with full access but marked inherit-only. It has to pass, so the
  // check must skip inherit-only entries before it looks at their kind.
  EntrySecurity inheritedObjectAce =
      usual({AccessEntry{AccessEntry::Kind::unknown, ACCESS_ALLOWED_OBJECT_ACE_TYPE,
                         INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE, FILE_ALL_ACCESS, Sid()}});
  const auto target = EntryRole::target;
  // On a folder FILE_ADD_FILE is the same bit as FILE_WRITE_DATA, and FILE_ADD_SUBDIRECTORY the
  // same as FILE_APPEND_DATA. The mask alone therefore cannot tell adding an entry from changing a
  // file, and the role has to.
  const auto folder = EntryRole::folderOnTheWay;
  // Shared by the cases where the right added for Users must be refused, whichever right it is and
  // in either role.
  const std::string users = kPath + " is writable by BUILTIN\\Users" + kOnlyAdmins;

  // Take the "FILE_WRITE_DATA" case: the owner is Administrators and the three usual entries pass,
  // then the fourth gives Users a right to write, so the error names Users. In the last case alice
  // only reads, so the search moves on to Everyone, who may append, and stops before it reaches
  // Users.
  const std::vector<Case> cases = {
      {"owned by Administrators, read by Users", usual(), target, ""},
      {"owned by SYSTEM", usual({}, kSystem), target, ""},
      {"owned by TrustedInstaller", usual({allow(kTrustedInstaller, FILE_ALL_ACCESS)}, kTrustedInstaller), target, ""},
      {"owned by a user", usual({}, kAlice), target,
       kPath + " is owned by HOST\\alice, not by SYSTEM, Administrators or TrustedInstaller"},
      {"no owner", noOwner, target, "cannot tell who owns " + kPath + ": it names no owner"},
      {"a NULL DACL", nullDacl, target,
       kPath + " has no access list (a NULL DACL), so everyone may change it" + kOnlyAdmins},
      {"a link", link, target,
       kPath + " is a symbolic link, junction or mount point, which this program does not follow"},
      {"a link on the way", link, folder,
       kPath + " is a symbolic link, junction or mount point, which this program does not follow"},

      // Each right that changes the entry, granted to Users alone.
      {"FILE_WRITE_DATA", usual({allow(kUsers, FILE_WRITE_DATA)}), target, users},
      {"FILE_APPEND_DATA", usual({allow(kUsers, FILE_APPEND_DATA)}), target, users},
      {"FILE_WRITE_EA", usual({allow(kUsers, FILE_WRITE_EA)}), target, users},
      {"FILE_WRITE_ATTRIBUTES (the time a cache entry was verified)", usual({allow(kUsers, FILE_WRITE_ATTRIBUTES)}),
       target, users},
      {"FILE_DELETE_CHILD", usual({allow(kUsers, FILE_DELETE_CHILD)}), target, users},
      {"DELETE", usual({allow(kUsers, DELETE)}), target, users},
      {"WRITE_DAC", usual({allow(kUsers, WRITE_DAC)}), target, users},
      {"WRITE_OWNER", usual({allow(kUsers, WRITE_OWNER)}), target, users},
      {"GENERIC_WRITE", usual({allow(kUsers, GENERIC_WRITE)}), target, users},
      {"GENERIC_ALL", usual({allow(kUsers, GENERIC_ALL)}), target, users},
      {"MAXIMUM_ALLOWED", usual({allow(kUsers, MAXIMUM_ALLOWED)}), target, users},
      {"Modify, as icacls grants it", usual({allow(kUsers, FILE_GENERIC_READ | FILE_GENERIC_WRITE | DELETE)}), target,
       users},
      {"reading and running", usual({allow(kEveryone, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE)}), target, ""},
      {"GENERIC_READ and GENERIC_EXECUTE", usual({allow(kEveryone, GENERIC_READ | GENERIC_EXECUTE)}), target, ""},
      {"reading the access list, waiting on the file", usual({allow(kEveryone, READ_CONTROL | SYNCHRONIZE)}), target,
       ""},

      // A folder on the way: adding entries leaves the path as it was.
      {"C:\\ lets Authenticated Users make folders", usual({allow(kAuthenticated, FILE_ADD_SUBDIRECTORY)}), folder, ""},
      {"C:\\ProgramData lets Users add entries and set attributes",
       usual({allow(kUsers, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES)}), folder,
       ""},
      {"GENERIC_WRITE on a folder adds entries only", usual({allow(kUsers, GENERIC_WRITE)}), folder, ""},
      {"but not on the entry itself",
       usual({allow(kUsers, FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES)}), target,
       users},
      {"FILE_DELETE_CHILD on a folder", usual({allow(kUsers, FILE_DELETE_CHILD)}), folder, users},
      {"DELETE on a folder (it can be moved away)", usual({allow(kUsers, DELETE)}), folder, users},
      {"WRITE_DAC on a folder", usual({allow(kUsers, WRITE_DAC)}), folder, users},
      {"WRITE_OWNER on a folder", usual({allow(kUsers, WRITE_OWNER)}), folder, users},
      {"GENERIC_ALL on a folder", usual({allow(kUsers, GENERIC_ALL)}), folder, users},
      {"a folder owned by a user", usual({}, kAlice), folder,
       kPath + " is owned by HOST\\alice, not by SYSTEM, Administrators or TrustedInstaller"},

      // Which entries count.
      {"inherit-only entries apply to what is made inside",
       usual({allow(kCreatorOwner, FILE_ALL_ACCESS, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
              allow(kUsers, FILE_ALL_ACCESS, INHERIT_ONLY_ACE | CONTAINER_INHERIT_ACE)}),
       target, ""},
      {"an inherited entry that applies counts",
       usual({allow(kUsers, FILE_WRITE_DATA, INHERITED_ACE | OBJECT_INHERIT_ACE)}), target, users},
      {"a denying entry is not relied on", usual({deny(kUsers, FILE_ALL_ACCESS), allow(kUsers, FILE_ALL_ACCESS)}),
       target, users},
      {"a denying entry alone takes nothing", usual({deny(kEveryone, FILE_ALL_ACCESS)}), target, ""},
      {"OWNER RIGHTS stands for the owner", usual({allow(kOwnerRights, FILE_ALL_ACCESS)}), target, ""},
      {"CREATOR OWNER applying to the entry itself", usual({allow(kCreatorOwner, FILE_ALL_ACCESS)}), target,
       kPath + " is writable by CREATOR OWNER" + kOnlyAdmins},
      {"an entry of a kind not read", objectAce, target,
       "cannot tell who may change " + kPath +
           ": its access list holds an entry of a kind this program does not read (type 5)"},
      {"an inherit-only one of that kind", inheritedObjectAce, target, ""},
      {"the first account that may write is named",
       usual({allow(kAlice, FILE_GENERIC_READ), allow(kEveryone, FILE_APPEND_DATA), allow(kUsers, FILE_WRITE_DATA)}),
       target, kPath + " is writable by Everyone" + kOnlyAdmins},
  };
  // Stands for SYSTEM, Administrators and TrustedInstaller, as the expected errors list them.
  const Writers admins = platform::administrators();
  for (const auto& c : cases) {
    // The cases share the lines below, so without the name a failure would not tell which one it
    // was.
    SCOPED_TRACE(c.name);
    auto st = platform::checkEntrySecurity(kPath, c.security, c.role, admins, nameOf);
    if (c.error.empty()) {
      // The text after << is worked out only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      // Must be an ASSERT, as the next line reads the error, which a passing result does not have.
      // It ends the test, so the cases after a wrongly passing one do not run.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

// The same check with a list of writers put together by hand. TrustedInstaller is not in it, so an
// owner that passes in the table above is refused here.
TEST(EntrySecurity, ACacheIsWritableByItsAccountSystemAndAdministratorsAlone) {
  // The errors list these accounts in this order, and SYSTEM and Administrators by the short
  // labels given here rather than by nameOf's "NT AUTHORITY\SYSTEM" and "BUILTIN\Administrators".
  const Writers cache{{{sidOf(kKeys), ""}, {sidOf(kSystem), "SYSTEM"}, {sidOf(kAdmins), "Administrators"}}};
  const std::string dir = "C:\\ProgramData\\vellum\\cache";
  const std::string only = "; it must be writable only by HOST\\vellum-keys, SYSTEM and Administrators";
  struct Case {
    const char* name;
    EntrySecurity security;
    std::string error;
  };
  // Owner and list are judged apart. The TrustedInstaller case adds nothing to the list, so its
  // owner alone is refused; in the last case the owner is Administrators, which passes, and
  // alice's right to add files is what is refused.
  const std::vector<Case> cases = {
      {"made by its account", usual({allow(kKeys, FILE_ALL_ACCESS)}, kKeys), ""},
      {"made by an administrator for it", usual({allow(kKeys, FILE_ALL_ACCESS)}), ""},
      {"owned by another user", usual({allow(kKeys, FILE_ALL_ACCESS)}, kAlice),
       dir + " is owned by HOST\\alice, not by HOST\\vellum-keys, SYSTEM or Administrators"},
      {"owned by TrustedInstaller", usual({}, kTrustedInstaller),
       dir + " is owned by NT SERVICE\\TrustedInstaller, not by HOST\\vellum-keys, SYSTEM or Administrators"},
      {"another user may add files", usual({allow(kAlice, FILE_ADD_FILE)}), dir + " is writable by HOST\\alice" + only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cache folder is judged as a target, so adding files to it counts as changing it, unlike
    // for a folder on the way.
    auto st = platform::checkEntrySecurity(dir, c.security, EntryRole::target, cache, nameOf);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().text();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(EntrySecurity, NamesAccountsAsTheSystemDoes) {
  // The default names come from the system (accountName), not from a table.
  auto st = platform::checkEntrySecurity(kPath, usual({allow(kUsers, FILE_WRITE_DATA)}), EntryRole::target,
                                         platform::administrators());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), kPath + " is writable by BUILTIN\\Users" + kOnlyAdmins);
}

// The chain is the order in which a path is checked: the root first, then one longer path at a
// time, with the entry itself last.
TEST(PathFromRoot, WalksFromTheVolumesRoot) {
  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  // In the second case slashes turn into backslashes, and the doubled slash, the "." and the
  // trailing slash drop out, which leaves four steps. In the third, "x\.." cancels out, so x is
  // not in the chain at all. For a share the root is server and share together, and it keeps its
  // closing backslash as "C:\" does.
  const std::vector<Case> cases = {
      {"C:\\ProgramData\\vellum\\authorized-keys.conf",
       {"C:\\", "C:\\ProgramData", "C:\\ProgramData\\vellum", "C:\\ProgramData\\vellum\\authorized-keys.conf"}},
      {"C:/ProgramData//vellum/./cache/",
       {"C:\\", "C:\\ProgramData", "C:\\ProgramData\\vellum", "C:\\ProgramData\\vellum\\cache"}},
      {"C:\\ProgramData\\x\\..\\vellum", {"C:\\", "C:\\ProgramData", "C:\\ProgramData\\vellum"}},
      {"C:\\", {"C:\\"}},
      {"\\\\server\\share\\vellum\\pinned",
       {"\\\\server\\share\\", "\\\\server\\share\\vellum", "\\\\server\\share\\vellum\\pinned"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = platform::pathFromRoot(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

// What Wine makes: the owner is this process's account, and the access list
// follows the Unix mode; Windows itself gives its owner and list as asked.
class RealEntries : public testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the tests may rely on self and
  // the texts made from it. The name comes from accountName, so that it matches what the errors
  // print.
  void SetUp() override {
    auto sid = platform::currentUserSid();
    ASSERT_TRUE(sid.has_value()) << sid.error().text();
    self = *sid;
    me = sddlOf(self);
    name = platform::accountName(self);
    onlyUs = "; it must be writable only by " + name + ", SYSTEM and Administrators";
  }
  // The full path, as errors give it.
  static std::string full(const std::string& path) {
    // Takes the last step of the chain, which is the whole path in its normal form. A path that
    // cannot be resolved comes back as it was given.
    auto chain = platform::pathFromRoot(path);
    return chain ? chain->back() : path;
  }

  // gtest makes a new fixture object for each test, so the tests can reuse names such as "open"
  // without meeting each other's files.
  Scratch dir;
  Sid self;
  // me is the account as text for the access lists handed to makeEntry. onlyUs ends the errors
  // about a target; those about a folder on the way list TrustedInstaller too.
  std::string me, name, onlyUs;
};

TEST_F(RealEntries, ReadsTheOwnerAndAccessListOfAFileItself) {
  const std::string file = dir / "pinned";
  // The list is protected (P), so nothing is inherited from the scratch folder: full access (FA)
  // for this account and reading (FR) for Everyone (WD).
  ASSERT_TRUE(makeEntry(file, false, "D:P(A;;FA;;;" + me + ")(A;;FR;;;WD)"));
  auto read = platform::readEntrySecurity(file);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_FALSE(read->directory);
  EXPECT_FALSE(read->link);
  EXPECT_FALSE(read->nullDacl);
  EXPECT_FALSE(read->owner.empty());
  // Stays false when no entry for Everyone is found, so a list that lost that entry fails the test
  // too.
  bool everyoneReads = false;
  for (const AccessEntry& e : read->dacl) {
    // Compares just the reading and writing bits, as the rest of the mask is up to how the system
    // reports the file.
    if (e.sid == sidOf(kEveryone)) everyoneReads = (e.mask & FILE_READ_DATA) != 0 && (e.mask & FILE_WRITE_DATA) == 0;
  }
  EXPECT_TRUE(everyoneReads);

  auto folder = platform::readEntrySecurity(dir.path());
  ASSERT_TRUE(folder.has_value()) << folder.error().text();
  EXPECT_TRUE(folder->directory);

  // A missing file must be recognisable as such, so that a caller can tell it from one that was
  // refused or could not be read.
  auto missing = platform::readEntrySecurity(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().text();
}

TEST_F(RealEntries, ChecksTheEntryAndEveryFolderOnTheWay) {
  const std::string mine = dir / "mine";
  const std::string open = dir / "open";
  const std::string sub = dir / "sub";
  ASSERT_TRUE(makeEntry(mine, false, "D:P(A;;FA;;;" + me + ")(A;;FR;;;WD)", "x"));
  ASSERT_TRUE(makeEntry(open, false, "D:P(A;;FA;;;" + me + ")(A;;FA;;;WD)", "x"));
  // OICI hands both entries on to files and folders made inside.
  ASSERT_TRUE(makeEntry(sub, true, "D:P(A;OICI;FA;;;" + me + ")(A;OICI;FA;;;WD)"));
  // Protected again, so that the full access for Everyone set on sub does not reach this file. The
  // file alone would pass; just its folder is at fault.
  ASSERT_TRUE(makeEntry(sub + "\\file", false, "D:P(A;;FA;;;" + me + ")(A;;FR;;;WD)", "x"));

  // The folders above the scratch folder are checked too, so this passes only where the tests run
  // below folders that others may not alter.
  EXPECT_TRUE(platform::checkOnlyChangeableBy(mine, TrustedWriters::administratorsAndMe).has_value());
  // In the second case the error names sub, not the file asked about, and its list of writers
  // includes TrustedInstaller, which is accepted for folders on the way but not for the target.
  const struct {
    std::string path, error;
  } refused[] = {
      {open, full(open) + " is writable by Everyone" + onlyUs},
      // The folder above lets everyone remove the file and put another in its place.
      {sub + "\\file", full(sub) + " is writable by Everyone; it must be writable only by " + name +
                           ", SYSTEM, Administrators and TrustedInstaller"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto st = platform::checkOnlyChangeableBy(c.path, TrustedWriters::administratorsAndMe);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
  }

  auto missing = platform::checkOnlyChangeableBy(dir / "missing", TrustedWriters::administratorsAndMe);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().text();
}

TEST_F(RealEntries, TheAdministratorsAloneAreNotThisAccount) {
  // Unless the tests run as SYSTEM, this account owns what it makes, and so
  // the administrators alone do not.
  if (self == sidOf(kSystem)) GTEST_SKIP() << "running as SYSTEM";
  const std::string file = dir / "conf";
  ASSERT_TRUE(makeEntry(file, false, "", "x"));
  auto st = platform::checkOnlyChangeableBy(file, TrustedWriters::administrators);
  ASSERT_FALSE(st.has_value());
  // Compares only the part after the path: the scratch folder may belong to this account as well
  // and be refused before the file is reached.
  EXPECT_NE(st.error().text().find(" is owned by " + name + ", not by SYSTEM, Administrators or TrustedInstaller"),
            std::string::npos)
      << st.error().text();
}

TEST_F(RealEntries, MakesFoldersOfItsOwnThatPassItsChecks) {
  // Two levels that do not exist yet, so makeOwnDirectory has to make the parent as well.
  const std::string cache = dir / "cache\\keysets";
  ASSERT_TRUE(platform::makeOwnDirectory(cache).has_value());
  // The parent is checked like the folder asked for, since a parent open to others would let them
  // swap the inner folder.
  for (const std::string& d : {dir / "cache", cache}) {
    SCOPED_TRACE(d);
    auto st = platform::checkOwnDirectory(d);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    // The result can hold an error instead of an answer; comparing it with true fails for an error
    // as well as for false.
    EXPECT_EQ(platform::canWriteAndSearch(d), true);
  }
  // What is made inside takes the folder's access list.
  const std::string file = cache + "\\entry.json";
  ASSERT_TRUE(platform::writeFileAtomic(file, "{}\n", 0600).has_value());
  auto st = platform::checkOnlyChangeableBy(file, TrustedWriters::administratorsAndMe);
  EXPECT_TRUE(st.has_value()) << st.error().text();
  // Making it again changes nothing.
  EXPECT_TRUE(platform::makeOwnDirectory(cache).has_value());
}

TEST_F(RealEntries, RefusesFoldersItCannotKeepItsFilesIn) {
  // Wine keeps the Unix owner's write permission whatever access list is set,
  // so a folder this account may not write is not made here.
  const std::string file = dir / "file";
  const std::string open = dir / "open";
  ASSERT_TRUE(makeEntry(file, false, "", "x"));
  ASSERT_TRUE(makeEntry(open, true, "D:P(A;OICI;FA;;;" + me + ")(A;OICI;FA;;;WD)"));
  // The plain file is refused for what it is, with a text that has no path. The open folder is
  // refused as a target, hence onlyUs, which leaves out TrustedInstaller.
  const struct {
    std::string path, error;
  } cases[] = {
      {file, "not a directory"},
      {open, full(open) + " is writable by Everyone" + onlyUs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = platform::checkOwnDirectory(c.path);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.error);
  }
  auto missing = platform::checkOwnDirectory(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(platform::isNotFound(missing.error())) << missing.error().text();
  // A missing folder gives an error here and not the answer false, which would read as a lack of
  // permission.
  EXPECT_TRUE(platform::isNotFound(platform::canWriteAndSearch(dir / "missing").error()));
}

// Neither call takes a path, so no scratch folder is needed. The wording has to agree with the
// writers that checkOwnDirectory accepts in the tests above.
TEST(OwnDirectories, AreMadeByTheHelperItself) {
  EXPECT_FALSE(platform::ownDirectoriesWouldBeRoots());
  EXPECT_EQ(platform::ownDirectoryAccess(), "writable only by it, SYSTEM and Administrators");
}

}  // namespace
