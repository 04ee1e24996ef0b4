/*
 * Decodes JPEG and PNG bytes into packed RGB and encodes such pictures back, driving libjpeg and
 * libpng directly. decode_picture picks the decoder from the leading bytes; both decoders check
 * the size in the header before they allocate pixels, and return an error text that is empty on
 * success. Fatal library errors come back as a long jump to the setjmp in the calling function, so
 * the vectors it uses are declared before that point and the failure branch there destroys the
 * library's structs. The encoders first check that the pixel buffer has the length its width and
 * height call for.
 */
#include "media/picture_codec.hpp"

#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <fmt/format.h>

namespace tovimar {

namespace {

bool has_prefix(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> magic) {
  // The length test comes first, so std::equal never reads past the end of a short input.
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

Status check_size(std::uint64_t width, std::uint64_t height, std::uint64_t max_pixels) {
  if (width == 0 || height == 0) return fail("the picture has no pixels");
  // Both sides are tested before the product, which is therefore at most 2^40 when computed and
  // cannot overflow 64 bits.
  if (width > max_picture_side || height > max_picture_side || width * height > max_pixels)
    return fail(fmt::format("the picture is too large ({} x {})", width, height));
  return {};
}

// A 4 x 2 picture must hold exactly 4 * 2 * 3 = 24 bytes. The encoders compute row pointers from
// the width and height, so a shorter buffer would be read past its end.
bool fits(const RgbImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.pixels.size() == static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 3;
}

// JPEG ------------------------------------------------------------------------------

// libjpeg reports a fatal error by calling error_exit, whose default ends the process:
// this one jumps back to the call with the library's message instead. Warnings (such
// as data that ends early) are not fatal and are not printed.
struct JpegError {
  // Must stay the first member: jpeg_error_exit turns the library's pointer to it back into a
  // pointer to the whole JpegError.
  jpeg_error_mgr mgr;
  // Filled by setjmp in the function that drives the library; that function must still be running
  // when an error jumps to it.
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void jpeg_error_exit(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // libjpeg requires that error_exit does not return, and this jump leaves the library for good.
  std::longjmp(err->jump, 1);
}

extern "C" void jpeg_quiet(j_common_ptr) {}

void init_jpeg_error(JpegError& err) {
  // Fills in all the default handlers, so the two replacements have to come after it.
  jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_error_exit;
  err.mgr.output_message = jpeg_quiet;
  err.message[0] = '\0';
}

// Adobe-style CMYK as the reader hands it over: each ink scaled by the black channel.
void cmyk_row_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, JDIMENSION width) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const int k = cmyk[3];
    // Here 255 means no ink. With cmyk[0] = 128 and k = 200, 127 * 200 >> 8 is 99 and the result
    // is 101. The part taken off never exceeds k, so the value stays within 0..k.
    rgb[0] = static_cast<std::uint8_t>(k - ((255 - cmyk[0]) * k >> 8));
    rgb[1] = static_cast<std::uint8_t>(k - ((255 - cmyk[1]) * k >> 8));
    rgb[2] = static_cast<std::uint8_t>(k - ((255 - cmyk[2]) * k >> 8));
  }
}

// Fills `out` (declared by the caller, so a jump back never skips its destructor).
std::string decode_jpeg(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels, RgbImage& out) {
  // Zeroed so that the destroy call after a jump out of jpeg_create_decompress itself finds no
  // memory manager to release.
  jpeg_decompress_struct cinfo{};
  JpegError err;
  init_jpeg_error(err);
  cinfo.err = &err.mgr;
  std::vector<std::uint8_t> row;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return err.message;
  }
  jpeg_create_decompress(&cinfo);
  // The library reads straight from `bytes` without copying, so they must stay alive until cinfo
  // is destroyed.
  jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&cinfo, TRUE);
  // Only the header has been read so far, so an oversized picture is refused before memory for its
  // pixels is allocated.
  if (auto ok = check_size(cinfo.image_width, cinfo.image_height, max_pixels); !ok) {
    jpeg_destroy_decompress(&cinfo);
    return ok.error();
  }
  // libjpeg has no conversion from four inks to RGB. Such a picture is read as CMYK into `row` and
  // converted line by line, while others are decoded straight into `out`.
  const bool cmyk = cinfo.num_components == 4;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out.width = static_cast<int>(cinfo.output_width);
  out.height = static_cast<int>(cinfo.output_height);
  const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * 3;
  out.pixels.assign(stride * cinfo.output_height, 0);
  if (cmyk) row.resize(static_cast<std::size_t>(cinfo.output_width) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    // jpeg_read_scanlines advances output_scanline, so the destination has to be worked out before
    // the call.
    std::uint8_t* dst = out.pixels.data() + stride * cinfo.output_scanline;
    JSAMPROW target = cmyk ? row.data() : dst;
    if (jpeg_read_scanlines(&cinfo, &target, 1) != 1) break;
    if (cmyk) cmyk_row_to_rgb(row.data(), dst, cinfo.output_width);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return {};
}

// PNG --------------------------------------------------------------------------------

struct PngReadState {
  std::span<const std::uint8_t> bytes;
  std::size_t offset = 0;
  char message[256] = {};
};

extern "C" void png_read_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* state = static_cast<PngReadState*>(png_get_io_ptr(png));
  // `offset` grows only by lengths that passed this test, so it never exceeds the size and the
  // subtraction cannot wrap. With 100 bytes and offset 96, a request for 8 fails because only 4
  // are left. png_error does not return.
  if (length > state->bytes.size() - state->offset) png_error(png, "the picture data ends early");
  std::memcpy(data, state->bytes.data() + state->offset, length);
  state->offset += length;
}

// libpng's default error handler prints the message before it jumps back: keep it instead.
extern "C" void png_keep_error(png_structp png, png_const_charp message) {
  auto* text = static_cast<char*>(png_get_error_ptr(png));
  // 256 is the size of both buffers given as the error pointer, the one in PngReadState and the
  // one in encode_png; a longer message is cut and still terminated.
  std::snprintf(text, 256, "%s", message);
  png_longjmp(png, 1);
}

extern "C" void png_quiet(png_structp, png_const_charp) {}

std::string decode_png(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels, RgbImage& out) {
  PngReadState state{bytes};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state.message, png_keep_error, png_quiet);
  if (!png) return "the PNG reader could not start";
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  // A missing info struct and a later jump share this cleanup. `info` is tested first, and the
  // destroy call gets a null pointer in its place when it was never made.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return state.message[0] ? state.message : "the PNG reader could not start";
  }
  png_set_read_fn(png, &state, png_read_bytes);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (auto ok = check_size(width, height, max_pixels); !ok) {
    png_destroy_read_struct(&png, &info, nullptr);
    return ok.error();
  }
  const int color_type = png_get_color_type(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  // The calls from here on bring each kind of input to 8-bit RGB: high byte of 16-bit samples, no
  // alpha, palette entries looked up, grey tripled.
  if (bit_depth == 16) png_set_strip_16(png);
  png_set_strip_alpha(png);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((color_type & PNG_COLOR_MASK_COLOR) == 0) {
    // Grey of 1, 2 or 4 bits is stretched to the full range, so a 1-bit sample of 1 becomes 255.
    if (bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    png_set_gray_to_rgb(png);
  }
  // Lets png_read_image run all the passes of an interlaced picture.
  png_set_interlace_handling(png);
  // Applies the conversions chosen above to `info`, so the row size tested next is that of the
  // output: 300 bytes for a width of 100. Any other size would not fit the rows laid out below.
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<png_size_t>(width) * 3) {
    png_destroy_read_struct(&png, &info, nullptr);
    return "the PNG layout is not supported";
  }
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.pixels.assign(static_cast<std::size_t>(width) * height * 3, 0);
  rows.resize(height);
  // The row pointers lead into out.pixels, which must not be resized until the reading is done.
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.pixels.data() + static_cast<std::size_t>(y) * width * 3;
  png_read_image(png, rows.data());
  // Reads on to the end chunk, so a file cut off after its last pixel row still ends in an error.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return {};
}

}  // namespace

bool is_jpeg_bytes(std::span<const std::uint8_t> bytes) { return has_prefix(bytes, {0xFF, 0xD8, 0xFF}); }

bool is_png_bytes(std::span<const std::uint8_t> bytes) {
  return has_prefix(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
}

// The first bytes decide the format, whatever the file was called. `out` may be partly filled when
// a decoder fails, so it is returned only when the error text is empty. A PNG 2000000 pixels wide
// and 10 high gives "Format error decoding Png: the picture is too large (2000000 x 10)".
Result<RgbImage> decode_picture(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels) {
  const bool jpeg = is_jpeg_bytes(bytes);
  if (!jpeg && !is_png_bytes(bytes)) return fail("The image format could not be determined");
  RgbImage out;
  std::string error = jpeg ? decode_jpeg(bytes, max_pixels, out) : decode_png(bytes, max_pixels, out);
  if (!error.empty()) return fail(fmt::format("Format error decoding {}: {}", jpeg ? "Jpeg" : "Png", error));
  return out;
}

namespace {

// Compresses into `*buffer` (malloc'd by libjpeg, owned by the caller, so that it is
// freed even when an error jumps back here); an error text or "".
std::string compress_jpeg(const RgbImage& image, int quality, unsigned char** buffer, unsigned long* size) {
  jpeg_compress_struct cinfo{};
  JpegError err;
  init_jpeg_error(err);
  cinfo.err = &err.mgr;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return err.message;
  }
  jpeg_create_compress(&cinfo);
  // With a null `*buffer` the library allocates the output itself and reports the address and
  // length through these pointers.
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set before this call, and the quality after
  // it, since the defaults would replace the tables.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);  // baseline tables
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    // libjpeg's row type is not const, but the compressor only reads the input rows.
    // jpeg_write_scanlines moves next_scanline on.
    JSAMPROW row = const_cast<std::uint8_t*>(image.pixels.data()) + stride * cinfo.next_scanline;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_jpeg(const RgbImage& image, int quality) {
  if (!fits(image)) return fail("the image buffer does not match its size");
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::string error = compress_jpeg(image, quality, &buffer, &size);
  std::vector<std::uint8_t> out;
  if (error.empty()) out.assign(buffer, buffer + size);
  // Runs after success and failure alike; the bytes have been copied by now, and freeing a null
  // pointer does nothing.
  std::free(buffer);
  if (!error.empty()) return fail(fmt::format("Jpeg encoding failed: {}", error));
  return out;
}

namespace {

extern "C" void png_append(png_structp png, png_bytep data, png_size_t length) {
  // The pointer given to png_set_write_fn is encode_png's output vector; libpng calls this
  // repeatedly, and the pieces are joined in order.
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

extern "C" void png_no_flush(png_structp) {}

}  // namespace

Result<std::vector<std::uint8_t>> encode_png(const RgbImage& image) {
  if (!fits(image)) return fail("the image buffer does not match its size");
  char message[256] = {};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, message, png_keep_error, png_quiet);
  if (!png) return fail("Png encoding failed");
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> out;
  std::vector<png_bytep> rows;
  // `out` and `rows` exist before the jump point, so a failure returns from here through their
  // destructors and drops what was written so far.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return fail(fmt::format("Png encoding failed: {}", message));
  }
  png_set_write_fn(png, &out, png_append, png_no_flush);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_RLE);
  // Describes the rows exactly as RgbImage holds them, three 8-bit samples per pixel without
  // padding, so no conversion is needed and the row pointers can lead into the image itself.
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  rows.resize(static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    rows[static_cast<std::size_t>(y)] =
        const_cast<std::uint8_t*>(image.pixels.data()) + static_cast<std::size_t>(y) * image.width * 3;
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace tovimar
