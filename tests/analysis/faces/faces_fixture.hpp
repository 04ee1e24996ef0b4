#pragma once
// Shared helpers of the faces tests: the synthetic detector and recogniser,
// generated frames with coloured squares for faces, a seeded library table and
// the rows of the `faces` table.
//
// The synthetic models (make_face_models.py) see a face in every square of a
// bright colour that fills one detector cell, and give faces of one colour the
// same embedding.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "analysis/faces/faces_table.hpp"
#include "app/app.hpp"
#include "support/library_fixtures.hpp"

namespace tovimar::test {

// Written once per test process.
const std::filesystem::path& synthetic_detector();
const std::filesystem::path& synthetic_recogniser();
// Installs both as the downloaded face models.
void install_face_models();

// A 1280 x 720 JPEG, black with squares of 64 x 64 pixels at the given
// top-left corners (multiples of 64 keep each square in one detector cell).
struct Square {
  std::string colour;
  int x = 0;
  int y = 0;
};
std::filesystem::path make_frame(const std::filesystem::path& out, const std::vector<Square>& squares);

struct LibraryFrame {
  LibraryFrame(std::string path, std::string kind = "image", double t = 0, double mtime = 1, std::string thumb = "")
      : path(std::move(path)), kind(std::move(kind)), t(t), mtime(mtime), thumb(std::move(thumb)) {}
  std::string path;
  std::string kind;
  double t;
  double mtime;
  std::string thumb;  // "<path>@<t>" when empty
};
void seed_library(App& app, const std::vector<LibraryFrame>& frames);
// Sets the recorded mtime of every library row of a path.
void set_library_mtime(App& app, const std::string& path, double mtime);

// Every row of the `faces` table in insertion order.
std::vector<FaceRow> stored_faces(App& app);
bool faces_table_exists(App& app);

template <class T>
T run_on(App& app, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(app.executor(), std::move(task), boost::asio::use_future).get();
}

}  // namespace tovimar::test
