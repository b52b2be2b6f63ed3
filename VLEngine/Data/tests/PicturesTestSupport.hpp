#pragma once
// A library with photos on disk for the picture tests (thumbnails, face pictures, renderings): photos
// drawn by PIL, their rows, and independent readings of what the services make.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Data/Lib_ImagesFiles.hpp"
#include "LibTestSupport.hpp"
#include "comm/event_pool.hpp"
#include "comm/service_pool.hpp"
#include "stdext/binary.hpp"

namespace pictures_test {

namespace fs = std::filesystem;

inline std::string tool(char const* name) {
    return std::string(VL_SOURCE_DIR) + "/tools/" + name;
}

// Runs tools/picture_check.py with Debian's Python and returns its output; fails the test on error.
inline std::string picture_check(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/python3", tool("picture_check.py")});
    db_test::run_result const r = db_test::run(args, "", true);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
}

inline void write_binary(fs::path const& p, stdx::binary const& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<char const*>(b.data()), static_cast<std::streamsize>(b.size()));
}

struct comparison {
    int width = 0, height = 0;
    double psnr = 0;
};

// The picture against the photo turned `turns` quarter turns clockwise (and cut to the box first).
inline comparison compare(fs::path const& picture, fs::path const& photo, int turns,
                          std::string const& box = "") {
    std::vector<std::string> args = {"compare", picture.string(), photo.string(), std::to_string(turns)};
    std::istringstream boxes(box);
    for (std::string v; boxes >> v;)
        args.push_back(v);
    std::istringstream in(picture_check(args));
    comparison c;
    in >> c.width >> c.height >> c.psnr;
    return c;
}

// Waits (up to a minute) until the condition holds; the event pool's jobs run meanwhile.
inline bool eventually(std::function<bool()> const& condition) {
    for (int i = 0; i < 600; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

struct library_with_photos {
    lib_test::library lib;
    fs::path photos = lib.dir.path() / "photos";

    library_with_photos() {
        fs::create_directories(photos);
        static bool started = [] {
            comm::global_event_pool().pool().start_threads(1);
            return true;
        }();
        (void)started;
    }

    // A photo drawn by PIL, its image row (with `edits` as its edit list, unless empty) and a file row
    // without a stored date (so the file is hashed). Returns the file's path.
    fs::path add_photo(long long id, int width, int height, std::string const& edits = "") {
        fs::path const p = photos / ("photo_" + std::to_string(id) + ".jpg");
        picture_check(
            {"photo", p.string(), std::to_string(width), std::to_string(height), std::to_string(id)});
        std::string const hash = Data::Lib::file_hash(boost::filesystem::path(p.string()));
        lib_test::exec(lib.db, "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, "
                               "image_date, add_date, serial_number, manipulations) VALUES (" +
                                   std::to_string(id) + ", " + std::to_string(fs::file_size(p)) + ", '" +
                                   hash + "', " + std::to_string(width) + ", " + std::to_string(height) +
                                   ", '20200101T000000', '20200101T000000', 1, " +
                                   (edits.empty() ? std::string("NULL") : "'" + edits + "'") + ");");
        lib_test::exec(lib.db, "INSERT INTO image_files(file_path, imageid) VALUES ('" + p.string() + "', " +
                                   std::to_string(id) + ");");
        return p;
    }
};

} // namespace pictures_test
