// SPDX-License-Identifier: MIT
// The MAPI transport against a real provider library loaded by path: the
// binding (once per process, so each case runs in a process of its own) and
// the calls and records of a send.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "mapi/mapi_transport.h"
#include "mapi/recorder.h"
#include "support/child_process.h"
#include "support/recording_transport.h"

namespace zel {
namespace {

using test::Loaded;
using test::Provider;

// The space goes in only once something has been joined, so "0" and "1" give "0 1", and an empty
// list gives the empty line that the empty_path case expects.
std::string Join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : " ") + p;
  return joined;
}

// Binds each path in turn through the library object, as MAIL_InitMAPI
// does, and reports the results and which libraries stayed loaded. A path
// "global:P" first loads P into the program's global scope.
ZEL_CHILD_ROLE(bind) {
  test::TestLibrary library(SystemTransport());
  // ConfigureMapi answers 0 as long as no mailer has been started, which would look just like a
  // failed binding.
  library.StartMailer(0);
  std::vector<std::string> results, loaded;
  for (std::string path : args) {
    if (path.rfind("global:", 0) == 0) {
      // The 7 is the length of "global:". If this preparation fails, the child ends with 3 and
      // reports nothing, so the parent's checks fail instead of passing on a wrong setup.
      if (!test::LoadIntoProgramScope(path.substr(7))) return 3;
      continue;
    }
    results.push_back(std::to_string(library.ConfigureMapi(path.c_str(), "", "")));
  }
  // Asked only after the last attempt, so a library that was opened and then rejected must read 0
  // here. Empty and "global:" paths add no digit.
  for (const auto& path : args)
    if (!path.empty() && path.rfind("global:", 0) != 0) loaded.push_back(Loaded(path) ? "1" : "0");
  test::TellParent(Join(results));
  test::TellParent(Join(loaded));
  return 0;
}

// One child run and the two lines it must report, with one digit per path in the order of `paths`.
struct BindCase {
  const char* name;
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
  // bytes of the struct.
  friend void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }
  std::vector<std::string> paths;
  const char* results;
  const char* loaded;
};

class Binding : public ::testing::TestWithParam<BindCase> {};

TEST_P(Binding, BindsOnceAndOnlyWhole) {
  const BindCase& c = GetParam();
  test::ChildProcess child("bind", c.paths);
  EXPECT_EQ(child.ReadLine(), c.results);
  EXPECT_EQ(child.ReadLine(), c.loaded);
  EXPECT_EQ(child.Wait(), 0);
}

std::vector<BindCase> BindCases() {
  const std::string missing = std::string(ZEL_PROVIDER_DIR) + "/no-such-provider.so";
  // A result of 1 means that some library is bound, not that the given path was:
  // second_path_keeps_first reports "1 1" although only the first library is loaded ("1 0"). A
  // refused library must neither stay loaded nor block a later good one, hence "0 1" twice in
  // refused_then_good.
  std::vector<BindCase> cases = {
      {"good", {Provider()}, "1", "1"},
      {"missing_file", {missing}, "0", "0"},
      {"refused_then_good", {Provider("_without_MAPIUninitialize"), Provider()}, "0 1", "0 1"},
      {"second_path_keeps_first", {Provider(), Provider("_b")}, "1 1", "1 0"},
      {"second_path_missing_keeps_first", {Provider(), missing}, "1 1", "1 0"},
      // An empty path must not bind what the program has in scope.
      {"empty_path", {"global:" + Provider(), ""}, "0", ""},
  };
  // Every one of the five entry points is required: a provider lacking just one is refused and
  // unloaded. The entry name doubles as the test name.
  for (const char* entry :
       {"MAPILogon", "MAPISendMail", "MAPILogoff", "MAPIInitialize", "MAPIUninitialize"})
    cases.push_back({entry, {Provider(std::string("_without_") + entry)}, "0", "0"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, Binding, ::testing::ValuesIn(BindCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Host threads binding two different libraries at once.
ZEL_CHILD_ROLE(race) {
  test::TestLibrary library(SystemTransport());
  library.StartMailer(0);
  std::vector<std::thread> hosts;
  // Each thread writes its own element, so no lock is needed. That holds for int, but not for
  // vector<bool>, where neighbouring elements may share storage.
  std::vector<int> results(8);
  for (int i = 0; i < 8; ++i)
    hosts.emplace_back([&, i] {
      // Even threads ask for the plain provider and odd ones for "_b", four each.
      results[i] = library.ConfigureMapi(Provider(i % 2 ? "_b" : "").c_str(), "", "");
    });
  for (auto& t : hosts) t.join();
  int bound = 0;
  for (int r : results) bound += r;
  // Either library may win the race, so the two loaded flags are added up: "8 1" means eight
  // successes and a single library left in the process.
  test::TellParent(std::to_string(bound) + " " +
                   std::to_string(Loaded(Provider()) + Loaded(Provider("_b"))));
  return 0;
}

TEST(BindingRace, HostThreadsAllSucceedWithOneLibrary) {
  test::ChildProcess child("race");
  EXPECT_EQ(child.ReadLine(), "8 1");
  EXPECT_EQ(child.Wait(), 0);
}

// The calls of one send, as the recording provider writes them down.
std::vector<std::string> Sequence(const std::string& flags, const std::string& profile,
                                  const std::string& password, const std::string& address,
                                  const std::string& subject, const std::string& body) {
  // Session 77 is the handle the provider gives out at logon, so seeing it again in the send and
  // the logoff shows that it was passed on. `profile` and `password` go in as they are, with
  // quotes or as null, while subject and body are quoted here and must already be escaped.
  return {"MAPIInitialize version=0 flags=" + flags,
          "MAPILogon ui=0 profile=" + profile + " password=" + password +
              " flags=0 reserved=0 session=set",
          "MAPISendMail session=77 ui=0 flags=0 reserved=0 message={reserved=0 subject=\"" +
              subject + "\" note=\"" + body +
              "\" type=null date=null conversation=null flags=0 originator=null "
              "recips=1[{reserved=0 class=1 name=\"" +
              address + "\" address=\"" + address + "\" eid=0 entry=null}] files=0 null}",
          "MAPILogoff session=77 ui=0 flags=0 reserved=0", "MAPIUninitialize"};
}

struct SendCase {
  const char* name;
  friend void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }
  int serviceFlag;
  const char* profile;
  const char* password;
  const char* to;
  // Expected:
  const char* flags;
  // Written as the provider logs it, so that a null pointer (null) can be told from an empty
  // string (two quotes). Empty settings are expected to arrive as null.
  const char* profileSeen;
  const char* passwordSeen;
  const char* address;
};

class Send : public ::testing::TestWithParam<SendCase> {};

TEST_P(Send, CallsAndRecordsOfOneMail) {
  const SendCase& c = GetParam();
  // Its constructor clears the log before the mail is queued, and it outlives the library object
  // so that the log can still be read after the block.
  test::Recorder recorder;
  {
    test::TestLibrary library(SystemTransport());
    ASSERT_EQ(library.StartMailer(c.serviceFlag), 1);
    ASSERT_EQ(library.ConfigureMapi(Provider().c_str(), c.profile, c.password), 1);
    // The sender is given but must not show up in the records: Sequence expects a null originator.
    library.QueueMail(c.to, "sender@example.org", "Subject line", "Body\nline two");
    // This is the last call of a send, so once it has been logged the whole sequence is there to
    // compare.
    ASSERT_TRUE(recorder.WaitFor("MAPIUninitialize"));
  }
  EXPECT_EQ(recorder.Calls(), Sequence(c.flags, c.profileSeen, c.passwordSeen, c.address,
                                       "Subject line", "Body\\nline two"));
}

// The prefix is recognised in any case and then left as written, and only at the very start of the
// text: "smtp" without its colon becomes "smtp:smtp", and a list gets one prefix in front of its
// first address. Service flag 1 adds the bit 0x00010000 to the initialize flags.
INSTANTIATE_TEST_SUITE_P(
    Cases, Send,
    ::testing::Values(
        SendCase{"plain_address", 0, "", "", "ann@example.org", "0x00000001", "null", "null",
                 "smtp:ann@example.org"},
        SendCase{"service_flag", 1, "", "", "ann@example.org", "0x00010001", "null", "null",
                 "smtp:ann@example.org"},
        SendCase{"profile_and_password", 0, "Mail", "secret", "ann@example.org", "0x00000001",
                 "\"Mail\"", "\"secret\"", "smtp:ann@example.org"},
        SendCase{"prefixed", 0, "", "", "smtp:ann@example.org", "0x00000001", "null", "null",
                 "smtp:ann@example.org"},
        SendCase{"prefixed_in_capitals", 0, "", "", "SMTP:ann@example.org", "0x00000001",
                 "null", "null", "SMTP:ann@example.org"},
        SendCase{"prefix_alone", 0, "", "", "Smtp:", "0x00000001", "null", "null", "Smtp:"},
        SendCase{"shorter_than_prefix", 0, "", "", "smtp", "0x00000001", "null", "null",
                 "smtp:smtp"},
        SendCase{"one_character", 0, "", "", "x", "0x00000001", "null", "null", "smtp:x"},
        SendCase{"list_passed_whole", 0, "", "", "a@example.org;smtp:b@example.org",
                 "0x00000001", "null", "null", "smtp:a@example.org;smtp:b@example.org"},
        SendCase{"prefix_later_in_text", 0, "", "", "x smtp:a@example.org", "0x00000001",
                 "null", "null", "smtp:x smtp:a@example.org"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sends straight through the transport, with the provider bound in this
// process.
class SendDirect : public ::testing::Test {
 protected:
  // Binding the same provider again in one process still answers 1, so this holds for every test
  // of the fixture.
  void SetUp() override { ASSERT_EQ(LoadMapiLibrary(Provider()), 1); }
  std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    // "MAPIUninitialize" is logged without arguments; find then gives npos, and substr returns the
    // whole line.
    for (const auto& line : recorder.Calls()) names.push_back(line.substr(0, line.find(' ')));
    return names;
  }
  // Built anew for each test, which also clears answers set by the one before.
  test::Recorder recorder;
};

struct FailureCase {
  const char* name;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  const char* entry;
  // At 64 bits, a failure code such as 0x80004005 stays positive and cannot be mistaken for the
  // special value -1.
  std::int64_t answer;  // -1: the entry point throws
  const char* to;
  // Only a code from MAPISendMail comes back here. A failed initialize or logon, or an exception,
  // gives 0 as well, so 0 alone does not mean sent; the failed step tells them apart.
  unsigned result;
  std::vector<std::string> calls;
  const char* failedStep;  // as the log names it
  const char* failureClass;
};

// SendDirect already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class Failure : public SendDirect, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failure, EndsTheCycleAsFarAsItWasOpened) {
  const FailureCase& c = GetParam();
  if (c.answer == -1 && !ZEL_PROVIDER_EXCEPTIONS_REACH_US)
    GTEST_SKIP() << "a C++ exception does not cross between modules that each link the C++ "
                    "runtime statically, as Windows DLLs of ours do";
  recorder.Answer(c.entry, c.answer);
  DeliveryOutcome outcome;
  EXPECT_EQ(SendViaMapi(0, "Mail", "secret", c.to, "Subject", "Body", &outcome), c.result);
  EXPECT_EQ(CallNames(), c.calls);
  EXPECT_STREQ(StepName(outcome.failedStep), c.failedStep);
  EXPECT_STREQ(ClassName(outcome.failureClass), c.failureClass);
  // Only a refused address is a refused recipient.
  ASSERT_EQ(outcome.refused.size(), c.result == 25 ? 1u : 0u);
  if (c.result == 25) {
    // The address is reported as the caller gave it, without the "smtp:" put in front for the
    // provider.
    EXPECT_EQ(outcome.refused[0].address, c.to);
    EXPECT_STREQ(ClassName(outcome.refused[0].failureClass), "permanent");
  }
}

const std::vector<std::string> kInit = {"MAPIInitialize"};
// A failed logon leaves no session to log off, but the successful initialize must still be undone.
// After a failed initialize there is nothing to undo, and after a failed send both closing calls
// are due.
const std::vector<std::string> kNoLogon = {"MAPIInitialize", "MAPILogon", "MAPIUninitialize"};
const std::vector<std::string> kAll = {"MAPIInitialize", "MAPILogon", "MAPISendMail",
                                       "MAPILogoff", "MAPIUninitialize"};

// An exception counts as transient in initialize and logon but as unknown in the send. Trouble in
// logoff or uninitialize comes after the mail was accepted and leaves the outcome at "none". With
// an empty recipient the provider is not called at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, Failure,
    ::testing::Values(
        FailureCase{"sent", "MAPISendMail", 0, "a@example.org", 0, kAll, "none", "none"},
        FailureCase{"no_recipient", "MAPISendMail", 0, "", 0, {}, "MAPI-send", "permanent"},
        FailureCase{"initialize_fails", "MAPIInitialize", 0x80004005, "a@example.org", 0, kInit,
                    "MAPI-initialize", "permanent"},
        FailureCase{"initialize_throws", "MAPIInitialize", -1, "a@example.org", 0, kInit,
                    "MAPI-initialize", "transient"},
        FailureCase{"logon_fails", "MAPILogon", 3, "a@example.org", 0, kNoLogon, "MAPI-logon", "permanent"},
        FailureCase{"logon_throws", "MAPILogon", -1, "a@example.org", 0, kNoLogon, "MAPI-logon", "transient"},
        FailureCase{"send_fails", "MAPISendMail", 2, "a@example.org", 2, kAll, "MAPI-send", "transient"},
        FailureCase{"recipient_refused", "MAPISendMail", 25, "a@example.org", 25, kAll, "MAPI-send",
                    "permanent"},
        FailureCase{"send_throws", "MAPISendMail", -1, "a@example.org", 0, kAll, "MAPI-send", "unknown"},
        FailureCase{"logoff_fails", "MAPILogoff", 2, "a@example.org", 0, kAll, "none", "none"},
        FailureCase{"uninitialize_throws", "MAPIUninitialize", -1, "a@example.org", 0, kAll,
                    "none", "none"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SendDirect, RecordsAreFilledAnewForEachMail) {
  const std::string subject = "First";
  recorder.Answer("MAPISendMail", -2);  // the provider writes into what it is given
  EXPECT_EQ(SendViaMapi(0, "", "", "a@example.org", subject, "Body one"), 0u);
  // The provider puts '#' over the first character of the subject it receives; "#irst" here would
  // mean it was handed the caller's own string.
  EXPECT_EQ(subject, "First");
  // Drops the -2 answer along with the first mail's log, so the comparison below sees one ordinary
  // send.
  recorder.Reset();
  EXPECT_EQ(SendViaMapi(0, "", "", "b", "Second", "Body two"), 0u);
  // Anything carried over from the first mail would show up here as type "scribbled", flags 255, a
  // set originator or eid 9.
  EXPECT_EQ(recorder.Calls(),
            Sequence("0x00000001", "null", "null", "smtp:b", "Second", "Body two"));
}

}  // namespace
}  // namespace zel
