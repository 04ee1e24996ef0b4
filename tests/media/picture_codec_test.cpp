/*
 * Compares the picture decoder, encoders and thumbnail writer with OpenCV's results for the same
 * picture, down to the last byte, and checks that bad input is refused. sample_bgr draws the
 * picture, encoded or magick turns it into a file's bytes, and reference_decode gives the pixels
 * to expect. OpenCV keeps channels as BGR while RgbImage holds RGB, so the reference is converted
 * before pixels are compared. Some cases run ImageMagick's convert through the shell, so it must
 * be installed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "media/picture_codec.hpp"
#include "media/picture_file.hpp"
#include "media/tools.hpp"
#include "support/test_env.hpp"

namespace tovimar {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A photo-like 8-bit BGR picture of odd size: smooth colour ramps and some noise,
// so chroma subsampling, colour conversion and filtering all show in the pixels.
cv::Mat sample_bgr(int width = 97, int height = 61) {
  cv::Mat m(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      m.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 255 / width), static_cast<uchar>(y * 255 / height),
                                        static_cast<uchar>((x * y + 7 * x) % 256));
  cv::Mat noise(height, width, CV_8UC3);
  // The upper bound is exclusive, so the noise is 0 to 39, and the sum below stops at 255 instead
  // of wrapping. The generator runs on between calls, so two calls give different pictures and a
  // comparison has to reuse one.
  cv::randu(noise, 0, 40);
  return m + noise;
}

Bytes file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes encoded(const std::string& ext, const cv::Mat& m, const std::vector<int>& params = {}) {
  Bytes out;
  EXPECT_TRUE(cv::imencode(ext, m, out, params));
  return out;
}

// ImageMagick writes the layouts OpenCV's writer does not (4:4:4, CMYK, palette, 1-bit).
// `writer` is ImageMagick's output format, such as "PNG8" or "JPEG".
Bytes magick(const cv::Mat& bgr, const std::string& options, const std::string& writer) {
  fs::path dir = test::make_temp_dir("magick");
  cv::imwrite((dir / "in.png").string(), bgr);
  const fs::path out = dir / "out";
  // The options stay unquoted so that the shell splits them into arguments. The prefix before the
  // colon sets the format, because the output name has no extension.
  std::string cmd = "convert '" + (dir / "in.png").string() + "' " + options + " '" + writer + ":" + out.string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return file_bytes(out);
}

// What the previous decoder made of the bytes: OpenCV's imdecode as RGB, without orientation.
RgbImage reference_decode(const Bytes& bytes) {
  cv::Mat bgr = cv::imdecode(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
  if (bgr.empty()) return {};
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  // cvtColor allocates rgb in one piece without row padding, so datastart to dataend is exactly
  // cols x rows x 3 bytes.
  return {rgb.cols, rgb.rows, Bytes(rgb.datastart, rgb.dataend)};
}

// A JPEG with an EXIF block whose orientation says "rotate 90°".
Bytes with_rotation_tag(const Bytes& jpeg) {
  const Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  // The segment length is 2 + 6 + 26 = 34. It fits in the low byte, which is why the high byte can
  // be a fixed 0.
  Bytes app1 = {0xFF, 0xE1, 0, static_cast<std::uint8_t>(2 + 6 + tiff.size()), 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

TEST(PictureCodec, DecodesEveryLayoutToThePixelsOfThePreviousDecoder) {
  const cv::Mat bgr = sample_bgr();
  cv::Mat bgra, grey, grey16, bgr16;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  // Alpha varies from column to column, starting at 0, so a decoder that blended it in would
  // change the colours and fail the comparison.
  for (int y = 0; y < bgra.rows; ++y)
    for (int x = 0; x < bgra.cols; ++x) bgra.at<cv::Vec4b>(y, x)[3] = static_cast<uchar>((x * 5) % 256);
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  grey.convertTo(grey16, CV_16U, 257.0, 3.0);
  // The added offset makes the two bytes of a sample differ: 200 becomes 51500, or 0xC92C, which
  // gives 201 if the low byte is dropped but 200 if it is divided by 257 and rounded. The two ways
  // of narrowing to 8 bits can thus be told apart.
  bgr.convertTo(bgr16, CV_16UC3, 257.0, 100.0);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"JPEG 4:2:0", encoded(".jpg", bgr, {cv::IMWRITE_JPEG_QUALITY, 90})},
      {"JPEG 4:4:4", magick(bgr, "-sampling-factor 1x1 -quality 90", "JPEG")},
      {"progressive JPEG", encoded(".jpg", bgr, {cv::IMWRITE_JPEG_PROGRESSIVE, 1})},
      {"grey JPEG", encoded(".jpg", grey)},
      {"CMYK JPEG", magick(bgr, "-colorspace CMYK -quality 90", "JPEG")},
      {"JPEG with a rotation tag (kept as stored)", with_rotation_tag(encoded(".jpg", bgr))},
      {"RGB PNG", encoded(".png", bgr)},
      {"RGBA PNG (alpha dropped, not blended)", encoded(".png", bgra)},
      {"grey PNG", encoded(".png", grey)},
      {"16-bit grey PNG", encoded(".png", grey16)},
      {"16-bit RGB PNG", encoded(".png", bgr16)},
      {"palette PNG with transparency", magick(bgra, "-colors 16", "PNG8")},
      {"1-bit grey PNG", magick(bgr, "-colorspace Gray -type Bilevel", "PNG")},
      {"interlaced PNG", magick(bgr, "-interlace PNG", "PNG24")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An encoder that failed leaves no bytes. Stopping here, and on a reference without width,
    // keeps two empty results from passing as equal.
    ASSERT_FALSE(c.bytes.empty());
    const RgbImage want = reference_decode(c.bytes);
    ASSERT_GT(want.width, 0);
    auto got = decode_picture(c.bytes);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, want.width);
    EXPECT_EQ(got->height, want.height);
    EXPECT_TRUE(got->pixels == want.pixels);
  }
}

TEST(PictureCodec, EncodesTheSameBytesAsThePreviousEncoder) {
  const cv::Mat bgr = sample_bgr(130, 77);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  const RgbImage image{rgb.cols, rgb.rows, Bytes(rgb.datastart, rgb.dataend)};
  for (int quality : {75, 90}) {
    auto jpeg = encode_jpeg(image, quality);
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_TRUE(*jpeg == encoded(".jpg", bgr, {cv::IMWRITE_JPEG_QUALITY, quality})) << "quality " << quality;
  }
  auto png = encode_png(image);
  ASSERT_TRUE(png) << png.error();
  EXPECT_TRUE(*png == encoded(".png", bgr));
  // A 4 x 4 RGB picture needs 48 bytes, so a buffer of ten has to be refused.
  EXPECT_FALSE(encode_jpeg(RgbImage{4, 4, Bytes(10)}, 75));
  EXPECT_FALSE(encode_png(RgbImage{0, 0, {}}));
}

TEST(PictureCodec, PictureThumbnailsKeepTheirBytes) {
  // The stored thumbnail of a photo is what reading, a linear resize and a JPEG at
  // quality 75 made of it before.
  fs::path dir = test::make_temp_dir("thumbs");
  const cv::Mat bgr = sample_bgr(640, 480);
  cv::imwrite((dir / "photo.jpg").string(), bgr);
  cv::imwrite((dir / "photo.png").string(), bgr);
  for (const char* name : {"photo.jpg", "photo.png"}) {
    SCOPED_TRACE(name);
    // The expected thumbnail starts from the file, not from bgr, because the JPEG has already lost
    // detail.
    cv::Mat read = cv::imread((dir / name).string(), cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION), scaled;
    // For a height of 160 the width is 640 * 160 / 480 = 213.3, taken as 213.
    cv::resize(read, scaled, cv::Size(213, 160), 0, 0, cv::INTER_LINEAR);
    const fs::path out = dir / (std::string(name) + ".thumb.jpg");
    ensure_thumbnail(dir / name, "image", out, std::nullopt, 160);
    EXPECT_TRUE(file_bytes(out) == encoded(".jpg", scaled, {cv::IMWRITE_JPEG_QUALITY, 75}));
  }
}

TEST(PictureCodec, MalformedOrOversizedInputFailsCleanly) {
  const Bytes jpeg = encoded(".jpg", sample_bgr());
  const Bytes png = encoded(".png", sample_bgr());
  // A JPEG frame header (SOF0) that claims 60000 x 60000 pixels.
  Bytes huge_jpeg = jpeg;
  for (std::size_t i = 2; i + 9 < huge_jpeg.size(); ++i)
    if (huge_jpeg[i] == 0xFF && huge_jpeg[i + 1] == 0xC0) {
      // After the two marker bytes come a length of two bytes and a precision of one, so the
      // height is at i + 5 and the width at i + 7. 0xEA60 is 60000.
      for (std::size_t k : {i + 5, i + 7}) {
        huge_jpeg[k] = 0xEA;
        huge_jpeg[k + 1] = 0x60;
      }
      break;
    }
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"not a picture", {'G', 'I', 'F', '8', '9', 'a', 0, 0}},
      {"JPEG magic only", {0xFF, 0xD8, 0xFF}},
      {"JPEG header cut short", Bytes(jpeg.begin(), jpeg.begin() + 40)},
      {"JPEG with a garbled table", [&] {
         Bytes b = jpeg;
         // The first 20 bytes, start marker and JFIF segment, stay intact, so the damage begins at
         // the tables.
         for (std::size_t i = 20; i < 200; ++i) b[i] = 0xFF;
         return b;
       }()},
      {"JPEG of 60000 x 60000", huge_jpeg},
      {"PNG signature only", Bytes(png.begin(), png.begin() + 8)},
      {"PNG cut in its data", Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2))},
      {"PNG with a broken header checksum", [&] {
         Bytes b = png;
         // Signature 8, chunk length 4, type 4 and IHDR data 13 make 29, the index of the first
         // checksum byte.
         b[29] ^= 0xFF;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(decode_picture(c.bytes));
  }
  // The size limit is the caller's to lower.
  EXPECT_TRUE(decode_picture(png, 97 * 61));
  // The limit counts pixels and is inclusive: 5917 passes above, 5916 fails.
  EXPECT_FALSE(decode_picture(png, 97 * 61 - 1));
  EXPECT_FALSE(decode_picture(jpeg, 97 * 61 - 1));
}

TEST(PictureCodec, AJpegThatEndsEarlyKeepsItsRowsAndGreysTheRest) {
  const Bytes jpeg = encoded(".jpg", sample_bgr(), {cv::IMWRITE_JPEG_QUALITY, 95});
  const Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  auto got = decode_picture(cut);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->height, 61);
  const RgbImage whole = *decode_picture(jpeg);
  // The first eight of the 61 rows lie well inside the half that was kept, so they must match the
  // full decode.
  EXPECT_TRUE(std::equal(got->pixels.begin(), got->pixels.begin() + 97 * 3 * 8, whole.pixels.begin()));
  // Samples whose data is gone come out as 128, the middle of the range.
  EXPECT_EQ(got->pixels.back(), 128);
}

}  // namespace
}  // namespace tovimar
