// The exported interface called in the test's own process: a kernel started as the library
// starts it, the card simulator behind the exchange callback, the profiles of tools/kestrin_host.
#pragma once

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "KernelApi.h"
#include "KernelSteps.h"
#include "kernel_fixture.h"
#include "kestrin_direct.h"
#include "steps_fixture.h"

namespace emvtest {

inline std::string ProfilePath(const std::string& name) {
  return std::string(TEST_SOURCE_DIR) + "/tools/kestrin_host/profiles/" + name;
}

// A card and its terminal side from a profile file; the test fails when it cannot be loaded.
struct LoadedProfile {
  CardSim card;
  CardProfile profile;
  explicit LoadedProfile(const std::string& name) {
    std::ifstream in(ProfilePath(name));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    EXPECT_TRUE(LoadCardProfile(text, card, profile, &error)) << name << ": " << error;
  }
};

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _kernel_finalize();
    _log_reset_settings();
    g_stepHandlers = _kernel_step_handlers();
    zt4emv_initialize();
    _log_set_folder("");
    debugFlag = 0;
    KernelLines().clear();
    api = DirectKestrin();
  }
  void TearDown() override {
    g_exchangeCallback = nullptr;
    _kernel_finalize();
    _log_reset_settings();
  }
  static void Sink(const char* text, int length) { KernelLines().emplace_back(text, size_t(length)); }
  // The newer callbacks: the current card and the test's sink.
  void Connect(CardSim& card) {
    card.MakeCurrent();
    const ZT4EMV_CALLBACK_t callback = {&CardSim::Exchange, &ApiTest::Sink};
    zt4emv_set_callback(&callback);
  }
  kestrinhost::Result Run(const std::string& profile, kestrinhost::Generation g,
                          kestrinhost::Issuer issuer = kestrinhost::Issuer::Approve) {
    LoadedProfile p(profile);
    kestrinhost::Options o;
    o.generation = g;
    o.issuer = issuer;
    return kestrinhost::RunTransaction(api, p.card, p.profile, o);
  }
  kestrinhost::KestrinApi api;
};

}  // namespace emvtest
