/*
 * Runs the E5 text encoder on a small generated model whose output can be read back by token: the
 * checks take component id % e5_dim as the trace of that token id. Model and tokenizer files are
 * made once for the suite; the tests open encoders on them directly or copy them into the app's
 * model folder. Padding, truncation and the cached load are covered.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "app/app.hpp"
#include "embedder/e5.hpp"
#include "support/model_fixtures.hpp"
#include "platform/base_dirs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

class E5Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(test::make_temp_dir("e5"));
    test::make_e5_model(*dir_);
  }
  std::shared_ptr<TextEncoder> open() {
    auto e = open_text_encoder({*dir_ / "model.onnx", *dir_ / "tokenizer.json"});
    // ASSERT macros cannot be used in a function that returns a value, so a failed open yields
    // nullptr and the caller has to stop on it.
    EXPECT_TRUE(e) << e.error();
    return e ? *e : nullptr;
  }
  static fs::path* dir_;
};
fs::path* E5Test::dir_ = nullptr;

float norm(const std::vector<float>& v) { return std::sqrt(std::inner_product(v.begin(), v.end(), v.begin(), 0.0f)); }

TEST_F(E5Test, PaddingIsMaskedOut) {
  auto enc = open();
  ASSERT_TRUE(enc);
  auto alone = encode_e5(*enc, {"query: red cat"});
  // The long first passage forces padding onto the shorter rows; row 1 must still equal the
  // unpadded run exactly, not just closely.
  auto batch = encode_e5(*enc, {"passage: the cat sat on the mat hello world tokenizer reading", "query: red cat",
                                "query: red cat", ""});
  ASSERT_TRUE(alone && batch) << (alone ? batch.error() : alone.error());
  ASSERT_EQ(batch->size(), 4u);
  EXPECT_EQ((*batch)[1], (*alone)[0]);
  EXPECT_EQ((*batch)[1], (*batch)[2]);
  for (const auto& v : *batch) {
    ASSERT_EQ(v.size(), e5_dim);
    EXPECT_NEAR(norm(v), 1.0f, 1e-5);
  }
  // An empty text still carries its start and end tokens.
  EXPECT_GT((*batch)[3][0], 0.0f);
  EXPECT_GT((*batch)[3][2], 0.0f);
  auto none = encode_e5(*enc, {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

TEST_F(E5Test, LongTextsKeepTheirHeadAndTheirEnd) {
  auto enc = open();
  ASSERT_TRUE(enc);
  // 150 words; the last one is the only "world" and falls outside the first 127 tokens.
  std::string text;
  for (int i = 0; i < 149; ++i) text += "cat ";
  text += "world";
  auto ids = enc->tokenizer.encode(text);
  ASSERT_TRUE(ids);
  // Guards the premise: with 128 tokens or fewer nothing would be cut, and the checks below would
  // prove nothing.
  ASSERT_GT(ids->size(), 128u);
  // Passing false leaves out the special tokens, so back() is the id of "world" and not the end
  // token.
  auto world = enc->tokenizer.encode("world", false);
  ASSERT_TRUE(world);
  auto v = encode_e5(*enc, {text});
  ASSERT_TRUE(v) << v.error();
  EXPECT_GT((*v)[0][2], 0.0f);                          // the end token (id 2) is kept
  EXPECT_EQ((*v)[0][world->back() % e5_dim], 0.0f);     // the tail before it is not
}

TEST_F(E5Test, LoadsFromTheModelFolderOnce) {
  TextEncoderSlot slot, other;
  fs::path installed = *data_dir() / "models" / "text-e5-small";
  fs::create_directories(installed);
  fs::copy_file(*dir_ / "model.onnx", installed / "model.onnx");
  // The failed attempt is not remembered: the same slot loads once the second file is there.
  EXPECT_EQ(slot.load(), nullptr);  // no tokenizer.json yet: nothing, silently
  fs::copy_file(*dir_ / "tokenizer.json", installed / "tokenizer.json");
  auto a = slot.load(), b = slot.load();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_NE(other.load(), a);  // each slot holds its own

  test::write_text(*dir_ / "broken.onnx", "not a model");
  auto broken = open_text_encoder({*dir_ / "broken.onnx", *dir_ / "tokenizer.json"});
  EXPECT_FALSE(broken);
  auto absent = open_text_encoder({*dir_ / "absent.onnx", *dir_ / "tokenizer.json"});
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().find("does not exist"), std::string::npos) << absent.error();
}

}  // namespace
}  // namespace tovimar
