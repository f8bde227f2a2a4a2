/*
 * Swaps in a fresh simulated unit for a test and collects what code run against it prints and
 * which registers it touches; boot has to come first, as world_ is null until then.
 */
#include "sim_test.h"

#include <cstring>

#include "board/Q7.h"
#include "chip/TQ7251.h"
#include "fpga/fpga.h"
#include "panel/key.h"
#include "panel/lcd.h"
#include "panel/led.h"
#include "run/global.h"
#include "util/config.h"

Captured capture(const std::function<void()>& f) {
    Captured c;
    // Text buffered before the call goes out first, so that it does not count as output of `f`.
    fflush(stdout);
    testing::internal::CaptureStdout();
    try {
        f();
    } catch (const sim::Stopped& stop) {
        c.stop = stop;
    }
    fflush(stdout);
    c.out = testing::internal::GetCapturedStdout();
    return c;
}

void SimTest::TearDown() {
    // active_ was built on *world_, so it goes first. The members' own destruction would take
    // world_ first, as it is declared last.
    active_.reset();
    world_.reset();
}

sim::World& SimTest::boot(sim::Scenario scenario) {
    active_.reset();
    world_ = std::make_unique<sim::World>(std::move(scenario));
    active_ = std::make_unique<sim::ActiveWorld>(*world_);
    world_->fpga().record_accesses(true);
    return *world_;
}

sim::World& SimTest::boot_mapped(sim::Scenario scenario) {
    sim::World& w = boot(std::move(scenario));
    Captured c = capture([] { EXPECT_EQ(quarvel_axi_init(), 0); });
    EXPECT_FALSE(c.stop);
    // Drops the accesses made while mapping, so that a test sees only its own.
    take_accesses();
    return w;
}

std::vector<sim::FpgaModel::Access> SimTest::take_accesses() {
    auto accesses = world_->fpga().accesses();
    world_->fpga().clear_accesses();
    return accesses;
}
