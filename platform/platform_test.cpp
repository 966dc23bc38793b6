// Tests of the platform object: creation and release, the built-in names, modules loaded from
// the modules folder only (counted, kept, declared by a proxy), the name space and the facts.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ostak::platform {
namespace {

// Exercises the platform through its public calls, giving each test a fresh one. The fixture puts
// its options in place before GetPlatform and restores the defaults after ReleasePlatform, so one
// test's settings do not reach the next. Since a second live platform is a fatal error, tests that
// need other options release p_ first, and then make a new one for TearDown to release. Modules
// come from the test folder and report through Control(2) how often they were told to shut down.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PlatformOptions o;
    o.modules_dir = OSTAK_TEST_MODULES_DIR;
    o.tick_thread = false;
    SetPlatformOptions(o);
    p_ = GetPlatform();
    ASSERT_NE(p_, nullptr);
  }
  void TearDown() override {
    ReleasePlatform();
    SetPlatformOptions(PlatformOptions());
  }
  Platform* p_ = nullptr;
};

TEST_F(PlatformTest, PublishedWhileItLivesAndNoLongerAfterRelease) {
  EXPECT_EQ(PublishedPlatform(), p_);
  EXPECT_EQ(p_->GetInterface("IRPlatform"), p_);
  EXPECT_EQ(p_->GetInterface("IRDebug"), nullptr);
  EXPECT_EQ(p_->GetInterface(nullptr), nullptr);
  ReleasePlatform();
  EXPECT_EQ(PublishedPlatform(), nullptr);
  p_ = GetPlatform();  // a new one may follow
  EXPECT_EQ(PublishedPlatform(), p_);
}

// One service that cannot start takes the others down with it: GetPlatform still returns an
// object, but its lookups answer null.
TEST_F(PlatformTest, FailedBringUpLeavesEveryServiceNull) {
  ReleasePlatform();
  PlatformOptions o;
  o.tick_thread = false;
  o.fail_service_for_testing = "IRTime";
  SetPlatformOptions(o);
  p_ = GetPlatform();
  ASSERT_NE(p_, nullptr);
  for (const char* name : {"IRTime", "IRPlatform", "IRFileSystem"}) EXPECT_EQ(p_->GetInterface(name), nullptr) << name;
  ReleasePlatform();
  // The failure option is still set here, so the accessor is expected to report 1. The release
  // after it comes before the options change, leaving GetPlatform to start from nothing.
  EXPECT_EQ(GetPlatformFileSystem(), 1);
  ReleasePlatform();
  o.fail_service_for_testing.clear();
  SetPlatformOptions(o);
  p_ = GetPlatform();
  EXPECT_NE(p_->GetInterface("IRTime"), nullptr);
}

TEST_F(PlatformTest, TickThreadRunsWithThePlatformAndStopsAtRelease) {
  ReleasePlatform();
  PlatformOptions o;
  SetPlatformOptions(o);
  p_ = GetPlatform();
  ASSERT_NE(p_->time(), nullptr);
  ReleasePlatform();  // joins the tick thread
  p_ = GetPlatform();
}

TEST_F(PlatformTest, SecondPlatformIsABrokenInvariant) {
  // The threadsafe style runs the test again in a new process instead of continuing after a bare
  // fork, so the child builds its own platform in SetUp before the second GetPlatform kills it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetPlatform(), "ASSERTION FAILED");
}

TEST_F(PlatformTest, ModuleUsesAreCountedAndTheLastCallsArmageddon) {
  IRInterface* a = p_->GetInterface("CountedModule");
  ASSERT_NE(a, nullptr);
  // Taken as a baseline rather than assumed zero, because the library and its counter can outlive
  // a platform.
  const uint32_t armageddons = a->Control(2);
  EXPECT_EQ(p_->GetInterface("CountedModule"), a);
  EXPECT_EQ(p_->ModuleForTesting("CountedModule")->use_count, 2u);
  // The count goes from 2 to 1, so the module must not be shut down yet; the next release takes it
  // to 0 and removes the record.
  p_->ReleaseInterface(a);
  EXPECT_EQ(a->Control(2), armageddons);
  p_->ReleaseInterface(a);
  EXPECT_EQ(a->Control(2), armageddons + 1);  // the library stays loaded, so a still answers
  EXPECT_EQ(p_->ModuleForTesting("CountedModule"), nullptr);
}

TEST_F(PlatformTest, ReleasingBuiltInServicesIsIgnored) {
  for (const char* name :
       {"IRFileSystem", "ISysLog", "IRTime", "IControlBits", "IRBlockDevice", "IRVirtualDisk", "IRPlatform"}) {
    IRInterface* itf = p_->GetInterface(name);
    ASSERT_NE(itf, nullptr) << name;
    p_->ReleaseInterface(itf);  // neither counted nor looked up in the module table
    EXPECT_EQ(p_->GetInterface(name), itf) << name;
    EXPECT_EQ(p_->ModuleForTesting(name), nullptr) << name;
  }
  p_->ReleaseInterface(nullptr);
}

TEST_F(PlatformTest, KeptModuleStaysUntilThePlatformGoes) {
  IRInterface* k = p_->GetInterface("KeptModule");
  ASSERT_NE(k, nullptr);
  // Three releases against one request: the count must hold at 1 instead of reaching 0 or wrapping
  // below it.
  for (int i = 0; i < 3; ++i) p_->ReleaseInterface(k);
  ASSERT_NE(p_->ModuleForTesting("KeptModule"), nullptr);
  EXPECT_EQ(p_->ModuleForTesting("KeptModule")->use_count, 1u);
  const uint32_t armageddons = k->Control(2);
  ReleasePlatform();
  // The shutdown that the releases held back comes exactly once, with the platform's own release.
  EXPECT_EQ(k->Control(2), armageddons + 1);
  p_ = GetPlatform();
}

TEST_F(PlatformTest, ProxyModeTwoDeclaresTheNameWithoutAModule) {
  EXPECT_EQ(p_->GetInterface("Declared"), nullptr);
  const ModuleRecord* r = p_->ModuleForTesting("Declared");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mode, 2u);
  // A declared name still yields no interface, yet each request counts, so r shows 2 after the
  // second.
  EXPECT_EQ(p_->GetInterface("Declared"), nullptr);
  EXPECT_EQ(r->use_count, 2u);
  // The proxy itself was released again at once.
  EXPECT_EQ(p_->ModuleForTesting("Declared_Proxy"), nullptr);
  // Another mode refuses the name and records nothing.
  EXPECT_EQ(p_->GetInterface("Refused"), nullptr);
  EXPECT_EQ(p_->ModuleForTesting("Refused"), nullptr);
}

TEST_F(PlatformTest, ModuleNamesCannotLeaveTheModulesFolder) {
  // Any ".." is refused, even inside a plain name as in the last entry, and so are separators and
  // the empty name.
  for (const char* name : {"../test_modules/CountedModule", "sub/CountedModule", "..", "", "Counted..Module"})
    EXPECT_EQ(p_->GetInterface(name), nullptr) << name;
  EXPECT_EQ(p_->GetInterface("Missing"), nullptr);
  EXPECT_EQ(p_->ModuleForTesting("Missing"), nullptr);
  // Names are looked up by their first 47 characters.
  const std::string longer = "CountedModule" + std::string(40, 'x');
  // The name has 13 + 40 = 53 characters; its first 47 still carry 34 of the x's, so it must not
  // match CountedModule.
  EXPECT_EQ(p_->GetInterface(longer.c_str()), nullptr);
}

TEST_F(PlatformTest, InformationKeysAndSystemPath) {
  char buf[16];
  size_t n = 0;
  // "Windows" needs 7 characters and a terminator, so 7 bytes are refused and 8 are just enough.
  // The size reported includes the terminator.
  EXPECT_EQ(p_->GetInfo("PlatformName", buf, 7, &n), kPlatformBadKey);
  ASSERT_EQ(p_->GetInfo("PlatformName", buf, 8, &n), kOk);
  EXPECT_EQ(n, 8u);
  EXPECT_STREQ(buf, "Windows");
  EXPECT_EQ(p_->GetInfo("platformname", buf, 8, &n), kPlatformBadKey);
  EXPECT_EQ(p_->GetInfoValue("PlatformRev"), 1u);
  // Starts at 9 so that the 0 expected below proves the call wrote it.
  uint32_t v = 9;
  EXPECT_EQ(p_->GetInfoInt("PlatformType", &v), kOk);
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(p_->GetInfoInt("PlatformName", &v), kPlatformBadKey);  // 8 bytes do not fit 4
  EXPECT_EQ(p_->GetInfoString("PlatformName", buf, sizeof buf), kOk);
  EXPECT_EQ(p_->GetInfoString("PlatformRev", buf, sizeof buf), kPlatformBadValue);
  char path[20];
  // The path has 19 characters, and the terminator makes 20.
  EXPECT_EQ(p_->GetSystemPath("x", path, 19), kFsBufferTooSmall);
  ASSERT_EQ(p_->GetSystemPath("x", path, 20), kOk);
  EXPECT_STREQ(path, "/name/system/sys1/x");
}

TEST_F(PlatformTest, NameSpaceDefaultsAndCannotBeSet) {
  PlatformNameSpace ns;
  ASSERT_EQ(p_->GetNameSpace(&ns), kOk);
  EXPECT_STREQ(ns.system_dir, "/name/system/sys1/");
  EXPECT_STREQ(ns.modules_dir, "/name/system/sys1/Modules/");
  EXPECT_STREQ(ns.user_dir, "/name/system/user/");
  EXPECT_STREQ(ns.sixth_dir, "");
  EXPECT_EQ(ns.magic, 999999u);
  // Even the unchanged block just read is refused.
  EXPECT_EQ(p_->SetNameSpace(&ns), kPlatformNotSupported);
}

TEST_F(PlatformTest, KernelObjectsComeFromThePlatform) {
  ORMutex* m = p_->CreateMutex();
  OREvent* e = p_->CreateEvent();
  ORMessageQueue* q = p_->CreateMessageQueue();
  ORThread* t = p_->CreateThread();
  ASSERT_TRUE(m && e && q && t);
  // The caller is the test's own thread, not one started through the platform, so there is no
  // thread object for it.
  EXPECT_EQ(p_->GetCurrentThread(), nullptr);
  for (ORObject* o : std::initializer_list<ORObject*>{m, e, q, t}) p_->DestroyObject(o);
  p_->DestroyObject(nullptr);
}

}  // namespace
}  // namespace ostak::platform
