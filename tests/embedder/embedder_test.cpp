/*
 * Tests the image and text embedder from its pure helpers up to loaded models. Query cleaning,
 * config parsing and image preparation are checked without a model. The remaining tests write
 * generated towers into the app's model folder, call ensure_embedder on the slot in the app state,
 * and embed through the result. That slot is shared state: it keeps the loaded embedder between
 * calls, so a test that swaps the files or the chosen model has to account for what is already
 * cached.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numeric>
#include <random>

#include <fmt/format.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app/app.hpp"
#include "embedder/embedder.hpp"
#include "embedder/image_prep.hpp"
#include "support/model_fixtures.hpp"
#include "library/model.hpp"
#include "platform/base_dirs.hpp"
#include "library/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/test_env.hpp"
#include "support/tiny_onnx.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;

fs::path installed_model_dir(const std::string& id) { return *data_dir() / "models" / id; }

// OpenCV takes rows before columns and colours as blue, green, red, so {0, 0, 255} is pure red.
fs::path write_solid(const fs::path& path, int w, int h, cv::Scalar bgr) {
  cv::Mat img(h, w, CV_8UC3, bgr);
  EXPECT_TRUE(cv::imwrite(path.string(), img));
  return path;
}

// For unit-length vectors this is the cosine similarity. Only the end of a is checked, so b must
// be at least as long.
float dot(const Vector& a, const Vector& b) {
  return std::inner_product(a.begin(), a.end(), b.begin(), 0.0f);
}

TEST(EmbedText, CleansTheQuery) {
  struct Case {
    const char* in;
    const char* out;
  };
  // ASCII punctuation acts as a space, runs of white space (U+3000 included) shrink to one, and
  // the ends are trimmed, so a query of punctuation alone becomes empty. Lowercasing may lengthen
  // the text: İ turns into i plus a combining dot.
  Case cases[] = {
      {"Hello,World!", "hello world"},
      {"  hello   world ", "hello world"},
      {"a\u3000b\tc\n", "a b c"},
      {"Red，Blue", "red，blue"},  // punctuation outside ASCII stays
      {"!!!...", ""},
      {"ÉCOLE İ", "école i\u0307"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_query_text(c.in), c.out) << c.in;
}

TEST(EmbedConfig, ReadsObjectsAndArraysAndNamesWhatIsWrong) {
  const std::string full =
      R"({"image_size": 224, "mean": [0.1, 0.2, 0.3], "std": [1, 2, 3], "max_text_len": 64, "pad_token_id": 1,
          "embed_dim": 768, "normalize_embeddings": true, "extra": 1})";
  // Keys are matched by name and the unknown "extra" is ignored; the array form below relies on
  // field order alone.
  auto c = parse_embed_config(full);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->image_size, 224u);
  EXPECT_FLOAT_EQ(c->std[2], 3.0f);
  EXPECT_EQ(c->embed_dim, 768u);
  auto positional = parse_embed_config(R"([224, [0.1, 0.2, 0.3], [1, 2, 3], 64, 1, 768, false])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_FALSE(positional->normalize_embeddings);

  struct Case {
    std::string text;
    const char* error;
  };
  // Expected errors are matched as substrings. The duplicate and the negative image_size also lack
  // the other fields, so these two cases require that the bad entry is reported rather than a
  // missing field.
  Case cases[] = {
      {R"({"image_size": 224, "mean": [0,0,0], "std": [1,1,1], "max_text_len": 64, "pad_token_id": 1, "embed_dim": 8})",
       "missing field `normalize_embeddings`"},
      {R"({"image_size": 1, "image_size": 2})", "duplicate field `image_size`"},
      {full + " trailing", "parse error"},
      {R"({"image_size": 224, "mean": [0,0], "std": [1,1,1], "max_text_len": 64, "pad_token_id": 1, "embed_dim": 8,
           "normalize_embeddings": true})",
       "invalid length 2"},
      {R"({"image_size": -1})", "invalid value"},
  };
  for (const auto& k : cases) {
    auto r = parse_embed_config(k.text);
    ASSERT_FALSE(r) << k.text;
    EXPECT_NE(r.error().find(k.error), std::string::npos) << r.error();
  }
}

TEST(ImagePrep, ResizesDecodesAndLaysOutChannelFirst) {
  fs::path dir = test::make_temp_dir("images");
  // A wide frame is squeezed, not cropped: a solid colour stays exactly that colour.
  auto wide = decode_rgb_image(write_solid(dir / "wide.jpg", 1920, 1080, {0, 0, 255}));
  ASSERT_TRUE(wide) << wide.error();
  RgbImage small = resize_catmull_rom(*wide, 8, 8);
  ASSERT_EQ(small.pixels.size(), 8u * 8u * 3u);
  // JPEG is lossy, so pure red may come back as 254 or so; hence the tolerance of 2.
  for (std::size_t p = 0; p < 64; ++p) {
    EXPECT_NEAR(small.pixels[p * 3], 254, 2);
    EXPECT_NEAR(small.pixels[p * 3 + 2], 0, 2);
  }
  // A left-dark, right-bright picture keeps its halves when shrunk.
  RgbImage halves{16, 4, std::vector<std::uint8_t>(16 * 4 * 3, 0)};
  for (int y = 0; y < 4; ++y)
    for (int x = 8; x < 16; ++x)
      for (int c = 0; c < 3; ++c) halves.pixels[(y * 16 + x) * 3 + c] = 200;
  // Each output column stands for four input columns. Columns 0 and 3 are centred on inputs 0-3
  // and 12-15, away from the step at x = 8, so they should stay near 0 and 200.
  RgbImage shrunk = resize_catmull_rom(halves, 4, 2);
  EXPECT_NEAR(shrunk.pixels[0], 0, 6);  // the cubic filter rings a little at the edge
  EXPECT_NEAR(shrunk.pixels[3 * 3], 200, 6);

  // Planar layout: channel c, row y, column x at c*S*S + y*S + x.
  RgbImage two{2, 2, {0, 51, 102, 255, 0, 0, 0, 255, 0, 0, 0, 255}};
  // Bytes are divided by 255 before mean and std apply: 51 becomes 0.2, which is green's mean, so
  // the result is 0. With S = 2 the planes start at 0, 4 and 8.
  auto planes = planar_normalized(two, {0.0f, 0.2f, 0.4f}, {1.0f, 0.5f, 0.25f});
  ASSERT_EQ(planes.size(), 12u);
  EXPECT_FLOAT_EQ(planes[0 * 4 + 0], 0.0f);               // red of (0,0)
  EXPECT_FLOAT_EQ(planes[0 * 4 + 1], 1.0f);               // red of (0,1)
  EXPECT_FLOAT_EQ(planes[1 * 4 + 0], (0.2f - 0.2f) / 0.5f);  // green of (0,0)
  EXPECT_FLOAT_EQ(planes[1 * 4 + 2], (1.0f - 0.2f) / 0.5f);  // green of (1,0)
  EXPECT_FLOAT_EQ(planes[2 * 4 + 3], (1.0f - 0.4f) / 0.25f); // blue of (1,1)

  // PNG with alpha and grey PNG are read as RGB; other formats are refused.
  cv::Mat rgba(3, 3, CV_8UC4, cv::Scalar(10, 20, 30, 40));
  // The pixel is stored as blue 10, green 20, red 30, alpha 40. Alpha must be dropped, not blended
  // in, so RGB reads 30, 20, 10.
  ASSERT_TRUE(cv::imwrite((dir / "alpha.png").string(), rgba));
  auto alpha = decode_rgb_image(dir / "alpha.png");
  ASSERT_TRUE(alpha) << alpha.error();
  EXPECT_EQ((std::vector<std::uint8_t>(alpha->pixels.begin(), alpha->pixels.begin() + 3)),
            (std::vector<std::uint8_t>{30, 20, 10}));
  cv::Mat grey(3, 3, CV_8UC1, cv::Scalar(77));
  ASSERT_TRUE(cv::imwrite((dir / "grey.png").string(), grey));
  auto g = decode_rgb_image(dir / "grey.png");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->pixels[1], 77);
  // This is a valid picture, so the refusal comes from its format and not from damaged data.
  ASSERT_TRUE(cv::imwrite((dir / "pic.bmp").string(), grey));
  EXPECT_FALSE(decode_rgb_image(dir / "pic.bmp"));
  // The opening bytes are those of a JPEG, so recognising the format is not enough; the failed
  // decode must be reported too.
  test::write_text(dir / "broken.jpg", "\xFF\xD8\xFF not really");
  EXPECT_FALSE(decode_rgb_image(dir / "broken.jpg"));
  EXPECT_FALSE(decode_rgb_image(dir / "missing.png"));
}

// Gives each test its own App. Members are built before SetUp runs, so the folders are cleared
// after app exists, and each test must install its model in its own body. shell is declared before
// app because app is constructed from it.
class EmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override { test::clear_app_dirs(); }
  HeadlessShell shell;
  App app{shell, 1};
};

TEST_F(EmbedderTest, ColourWordsFindTheirColour) {
  test::make_dual_encoder(installed_model_dir("siglip-b16"));
  auto e = ensure_embedder(app.state().embedder);
  ASSERT_TRUE(e) << e.error();
  fs::path dir = test::make_temp_dir("colours");
  struct Colour {
    const char* word;
    cv::Scalar bgr;
  };
  Colour colours[] = {{"red", {0, 0, 255}}, {"green", {0, 255, 0}}, {"blue", {255, 0, 0}}};
  std::vector<Vector> words;
  for (const auto& c : colours) {
    // The capital and the exclamation mark send the word through query cleaning as well. The dot
    // product of the vector with itself is 1 only if it was normalised.
    auto v = embed_text(**e, std::string("A ") + c.word + "!");
    ASSERT_TRUE(v) << v.error();
    EXPECT_NEAR(dot(*v, *v), 1.0f, 1e-5);
    words.push_back(*v);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    auto image = embed_image_file(**e, write_solid(dir / (std::string(colours[i].word) + ".png"), 20, 12, colours[i].bgr));
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->size(), 3u);
    for (std::size_t j = 0; j < 3; ++j)
      if (j != i) {
        EXPECT_GT(dot(*image, words[i]), dot(*image, words[j])) << colours[i].word << " vs " << colours[j].word;
      }
  }
  // A batch answers one row per image, in order.
  auto red = load_frame_image(**e, dir / "red.png"), blue = load_frame_image(**e, dir / "blue.png");
  ASSERT_TRUE(red && blue);
  // A batch is the images' floats laid end to end, with the count passed separately; the length
  // must match that count.
  std::vector<float> both = *red;
  both.insert(both.end(), blue->begin(), blue->end());
  auto rows = embed_image(**e, app.state().cpu, both, 2);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_GT((*rows)[0][0], 0.5f);
  EXPECT_GT((*rows)[1][2], 0.5f);
  EXPECT_FALSE(embed_image(**e, app.state().cpu, *red, 2));  // too few pixels for two images
}

// A small dense tower over the raw pixels, with random weights: a batched run
// and image-by-image runs go through different matrix kernels.
void make_dense_vision(const fs::path& file, bool batches) {
  // The tower flattens 3 * 8 * 8 = 192 inputs, maps them to 64, applies Relu and maps to 3. The
  // flag fills both {} slots: a named first dimension accepts any batch size, a fixed 1 forces one
  // image per run. Another brace in this script would have to be doubled for fmt.
  test::make_tiny_onnx(file, fmt::format(R"(
rng = np.random.default_rng(7)
x = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [{}, 3, 8, 8])
y = helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, [{}, 3])
w1 = numpy_helper.from_array(rng.standard_normal((192, 64)).astype(np.float32), "w1")
w2 = numpy_helper.from_array(rng.standard_normal((64, 3)).astype(np.float32), "w2")
graph = helper.make_graph([helper.make_node("Flatten", ["pixel_values"], ["f"], axis=1),
                           helper.make_node("MatMul", ["f", "w1"], ["h"]),
                           helper.make_node("Relu", ["h"], ["r"]),
                           helper.make_node("MatMul", ["r", "w2"], ["image_embeds"])],
                          "vision", [x], [y], [w1, w2])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
)", batches ? "\"n\"" : "1", batches ? "\"n\"" : "1"));
}

TEST_F(EmbedderTest, SeveralImagesAtOnceGiveTheVectorsOfOneAtATime) {
  for (bool batches : {true, false}) {
    SCOPED_TRACE(batches ? "batch axis" : "one image per run");
    test::clear_app_dirs();
    const fs::path dir = installed_model_dir("siglip-b16");
    test::make_dual_encoder(dir, 3, /*normalize=*/false);
    // Written after make_dual_encoder so that the dense tower is the vision.onnx that gets loaded.
    make_dense_vision(dir / "vision.onnx", batches);
    // Both passes use the same model id, so without this the second could be served the embedder
    // cached by the first.
    drop_embedder(app.state().embedder);
    auto e = ensure_embedder(app.state().embedder);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(vision_takes_batches(**e), batches);
    EXPECT_FALSE((*e)->vision_lanes.empty()) << "a second session of the tower";

    // 11 images: the shares of the sessions differ in size.
    constexpr std::size_t n = 11, image = 3 * 8 * 8;
    // A fixed seed keeps the engine's sequence the same from run to run, so a failure can be
    // repeated.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<float> pixels(n * image);
    for (auto& v : pixels) v = value(random);
    auto together = embed_image(**e, app.state().cpu, pixels, n);
    ASSERT_TRUE(together) << together.error();
    ASSERT_EQ(together->size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      auto alone =
          embed_image(**e, app.state().cpu, std::vector<float>(pixels.begin() + i * image, pixels.begin() + (i + 1) * image), 1);
      ASSERT_TRUE(alone) << alone.error();
      ASSERT_EQ(alone->size(), 1u);
      // Different kernels add in a different order, so results agree only up to rounding. The
      // vectors are not normalised, so the tolerance grows with the value: for 50 it is 1e-4 * 51,
      // about 0.005.
      for (std::size_t d = 0; d < 3; ++d)
        EXPECT_NEAR((*together)[i][d], (*alone)[0][d], 1e-4f * (1.0f + std::abs((*alone)[0][d])))
            << "image " << i << " value " << d;
    }
  }
}

TEST_F(EmbedderTest, TextIsPaddedAndCutToTheTowerLength) {
  test::make_dual_encoder(installed_model_dir("siglip-b16"), 3, /*normalize=*/false, /*max_text_len=*/4);
  auto e = ensure_embedder(app.state().embedder);
  ASSERT_TRUE(e) << e.error();
  // Raw vectors when normalisation is off: the mean over the 4 ids fed to the tower.
  auto red = embed_text(**e, "red");  // start, red, end, pad
  // Components 0, 1 and 2 count red, green and blue. One red among four ids gives 1 / 4 = 0.25;
  // start, end and pad add nothing.
  ASSERT_TRUE(red) << red.error();
  EXPECT_FLOAT_EQ((*red)[0], 0.25f);
  auto punct = embed_text(**e, "?!.");  // only the special tokens, padded
  ASSERT_TRUE(punct) << punct.error();
  EXPECT_EQ(*punct, (Vector{0, 0, 0}));
  // The four places go to start, green, red, red, so green is 1 / 4, red 2 / 4 and blue 0. Unlike
  // the E5 encoder, the cut does not save a place for the end token.
  auto cut = embed_text(**e, "green red red red red blue");  // start + 3 words kept, blue lost
  ASSERT_TRUE(cut);
  EXPECT_FLOAT_EQ((*cut)[1], 0.25f);
  EXPECT_FLOAT_EQ((*cut)[0], 0.5f);
  EXPECT_FLOAT_EQ((*cut)[2], 0.0f);
}

TEST_F(EmbedderTest, OneLoadIsSharedAndAModelChangeDropsIt) {
  test::make_dual_encoder(installed_model_dir("siglip-b16"));
  // launch::async puts both calls on their own threads, so they can race for the empty slot; both
  // must still end up with the same object.
  auto first = std::async(std::launch::async, [&] { return ensure_embedder(app.state().embedder); });
  auto second = std::async(std::launch::async, [&] { return ensure_embedder(app.state().embedder); });
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());

  Settings s = load_settings();
  s.model_id = "mobileclip-s2";
  ASSERT_TRUE(save_settings(s));
  // The chosen model is read again on this call. Its files are not installed, so the load fails,
  // and the slot must be emptied rather than keep the embedder of the former model.
  auto c = ensure_embedder(app.state().embedder);
  ASSERT_FALSE(c) << "the old model's embedder is not handed out";
  EXPECT_EQ(c.error(), "模型未下载：mobileclip-s2。请在「设置」中下载模型后再试。");
  EXPECT_EQ(app.state().embedder.embedder, nullptr);
  EXPECT_TRUE(embed_text(**a, "red"));  // a holder keeps a usable embedder
}

TEST_F(EmbedderTest, FailedLoadsCacheNothing) {
  fs::path dir = installed_model_dir("siglip-b16");
  // An intact copy kept outside the app's model folder, from which each case starts afresh.
  fs::path good = test::make_temp_dir("good-model");
  test::make_dual_encoder(good);
  auto missing = ensure_embedder(app.state().embedder);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "模型未下载：siglip-b16。请在「设置」中下载模型后再试。");

  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* error;
  };
  // Each entry spoils one thing in a working model: a config field, the tokenizer, a tower file,
  // or an embed_dim of 4 that the tower output does not reach. The error must name the culprit.
  Case cases[] = {
      {"config without normalize_embeddings",
       [&] {
         test::write_text(dir / "config.json",
                          R"({"image_size": 8, "mean": [0,0,0], "std": [1,1,1], "max_text_len": 4, "pad_token_id": 0, "embed_dim": 3})");
       },
       "missing field `normalize_embeddings`"},
      {"bad tokenizer", [&] { test::write_text(dir / "tokenizer.json", "{"); }, "加载 tokenizer 失败: "},
      {"missing text tower", [&] { fs::remove(dir / "text.onnx"); }, "text.onnx"},
      {"output narrower than embed_dim", [&] { test::make_dual_encoder(dir, 4); }, "embed_dim 4"},
  };
  for (const auto& c : cases) {
    // The folder has to go first: fs::copy by default fails on files that already exist, and
    // leftovers from the previous case would blur the cause.
    fs::remove_all(dir);
    fs::copy(good, dir);
    c.spoil();
    auto r = ensure_embedder(app.state().embedder);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.what << ": " << r.error();
    EXPECT_EQ(app.state().embedder.embedder, nullptr);
  }
  fs::remove_all(dir);
  fs::copy(good, dir);
  EXPECT_TRUE(ensure_embedder(app.state().embedder));  // the next call tries again
}

}  // namespace
}  // namespace tovimar
