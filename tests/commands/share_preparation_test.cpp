#include "remote_desktop_app/commands/connection/share_preparation.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/commands/fake_devices.hpp"

namespace remote_desktop_app::commands::testing {
namespace {

using connection::prepare_share_pipeline;

class SharePreparationTest : public ::testing::Test {
 protected:
  std::string prepare(std::uint32_t fps = 30) {
    CommandResult<void> result = prepare_share_pipeline(manager_, fps, devices_);
    return result ? "ok" : result.error().text();
  }
  using Order = FakeDeviceShop::EncoderOrder;

  std::shared_ptr<FakeDeviceShop> shop_ = std::make_shared<FakeDeviceShop>();
  connection::Devices devices_ = fake_devices(shop_);
  core::connection::ConnectionManager manager_ =
      core::connection::create_connection_manager("ws://127.0.0.1:9/");
};

TEST_F(SharePreparationTest, FillsEverySlotAndAppliesTheFrameRate) {
  const struct {
    std::uint32_t fps;
    std::uint32_t applied;
  } cases[] = {{5, 10}, {10, 10}, {30, 30}, {60, 60}, {100, 60}};
  for (const auto& c : cases) {
    manager_ = core::connection::create_connection_manager("ws://127.0.0.1:9/");
    shop_->orders.clear();
    manager_.fps = 42;
    EXPECT_EQ(prepare(c.fps), "ok");
    EXPECT_EQ(manager_.fps, c.applied) << c.fps;
    EXPECT_EQ(shop_->encoder_orders(), (std::vector<Order>{Order{64, 48, 2'000'000}}));
    EXPECT_TRUE(manager_.capturer);
    EXPECT_TRUE(manager_.encoder);
    EXPECT_TRUE(manager_.injector);
  }
}

TEST_F(SharePreparationTest, ObjectsAlreadyThereStay) {
  ASSERT_EQ(prepare(), "ok");
  const auto* capturer = manager_.capturer.get();
  const auto* coder = manager_.encoder.get();
  const auto* injector = manager_.injector.get();
  ASSERT_EQ(prepare(20), "ok");
  EXPECT_EQ(manager_.capturer.get(), capturer);
  EXPECT_EQ(manager_.encoder.get(), coder);
  EXPECT_EQ(manager_.injector.get(), injector);
  EXPECT_EQ(manager_.fps, 20u);
  EXPECT_EQ(shop_->capturers + shop_->encoders + shop_->injectors, 3);
}

// A failure keeps what the steps before it created and applies no frame rate; the next call
// creates only what is missing, the encoder sized by the capturer kept from before.
TEST_F(SharePreparationTest, FailureKeepsEarlierStepsAndTheNextCallResumes) {
  shop_->encoder_fails = "Failed to create encoder: no codec";
  manager_.fps = 42;
  EXPECT_EQ(prepare(15), "Encoding error: Failed to create encoder: no codec");
  EXPECT_TRUE(manager_.capturer);
  EXPECT_FALSE(manager_.encoder);
  EXPECT_FALSE(manager_.injector);
  EXPECT_EQ(manager_.fps, 42u);

  shop_->encoder_fails.reset();
  shop_->width = 1920;  // a new capturer would be this size; the kept one is not
  shop_->injector_fails = "Failed to create the input simulator: no display";
  EXPECT_EQ(prepare(15), "Input error: Failed to create the input simulator: no display");
  EXPECT_TRUE(manager_.encoder);
  EXPECT_EQ(shop_->encoder_orders(),
            (std::vector<Order>{Order{64, 48, 2'000'000}, Order{64, 48, 2'000'000}}));
  EXPECT_FALSE(manager_.injector);
  EXPECT_EQ(manager_.fps, 42u);

  shop_->injector_fails.reset();
  EXPECT_EQ(prepare(15), "ok");
  EXPECT_EQ(manager_.fps, 15u);
  EXPECT_EQ(shop_->capturers, 1);
  EXPECT_EQ(shop_->encoders, 2);
  EXPECT_EQ(shop_->injectors, 2);
}

TEST_F(SharePreparationTest, CapturerFailureCreatesNothing) {
  shop_->capturer_fails = "DuplicateOutput: no output";
  EXPECT_EQ(prepare(), "Capture error: DuplicateOutput: no output");
  EXPECT_FALSE(manager_.capturer);
  EXPECT_EQ(shop_->encoders + shop_->injectors, 0);
}

// The encoder takes the size of whatever capturer the manager holds.
TEST_F(SharePreparationTest, EncoderTakesTheHeldCapturersSize) {
  manager_.set_capturer(std::make_unique<core::test::ScriptedCapturer>(1366, 768));
  EXPECT_EQ(prepare(), "ok");
  EXPECT_EQ(shop_->encoder_orders(), (std::vector<Order>{Order{1366, 768, 2'000'000}}));
  EXPECT_EQ(shop_->capturers, 0);
}

// A factory that reports success without an object: an error, never a crash.
TEST_F(SharePreparationTest, MissingCapturerAfterCreationIsAnError) {
  shop_->capturer_null = true;
  EXPECT_EQ(prepare(), "капчурер только что задан");
  EXPECT_FALSE(manager_.encoder);
  EXPECT_EQ(shop_->encoders, 0);
}

}  // namespace
}  // namespace remote_desktop_app::commands::testing
