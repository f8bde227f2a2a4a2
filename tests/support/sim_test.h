// Test fixture: the system's code on a fresh simulated control unit.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sched/clock.h"
#include "system_globals.h"
#include "unit/scenario.h"
#include "unit/world.h"

// What a captured call printed, and how it ended.
struct Captured {
    std::string out;
    std::optional<sim::Stopped> stop;  // set when the simulator stopped the call
};

// Runs `f` with standard output captured; a stop of the simulator ends the call.
Captured capture(const std::function<void()>& f);

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_system_state(); }
    void TearDown() override;

    // A new control unit for this test, installed for the platform layer. Register accesses
    // are recorded.
    sim::World& boot(sim::Scenario scenario = {});
    // Boots and opens the register window as the start-up does (its output discarded).
    sim::World& boot_mapped(sim::Scenario scenario = {});
    sim::World& world() { return *world_; }

    // The register accesses recorded since the last call.
    std::vector<sim::FpgaModel::Access> take_accesses();

  private:
    std::unique_ptr<sim::ActiveWorld> active_;
    std::unique_ptr<sim::World> world_;
};
