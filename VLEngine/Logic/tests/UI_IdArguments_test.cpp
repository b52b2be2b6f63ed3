// Id arguments of the photo and album methods: an id of another kind, in each of its json forms, is
// refused with "invalid id" before anything is read or written, whichever method and argument it comes
// in; the photo that "isPhotoInSearch" requires is a malformed call when it is missing.

#include "library_session_fixture.hpp"
#include "session_test_support.hpp"

#include <string>
#include <vector>

namespace {

// Albums 1 and 2 (2 below 1), photos 1 and 2, both in album 1 with a file each.
struct id_fixture : library_session_fixture::library_session {
    id_fixture() {
        exec("INSERT INTO albums(albumid, album_parentid, album_type, album_name) VALUES"
             " (1, NULL, 'event', 'One'), (2, 1, 'event', 'Two');"
             "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date,"
             " add_date, present, hidden) VALUES"
             " (1, 1, 'h1', 1, 1, '20200101T000000', '20200101T000000', 1, 0),"
             " (2, 1, 'h2', 1, 1, '20200201T000000', '20200101T000000', 1, 0);"
             "INSERT INTO album_images(albumid, imageid, image_position) VALUES (1, 1, 0), (1, 2, 1);"
             "INSERT INTO image_files(imageid, file_path) VALUES (1, 'a.jpg'), (2, 'b.jpg');");
        open_sessions();
    }
};

// Every json form of album 1 and of photo 1, each to stand where the other kind is expected.
std::vector<std::string> const album_forms = {R"({"a":1})", R"(["a",1])", R"("a1")", "19"};
std::vector<std::string> const photo_forms = {R"({"i":1})", R"(["i",1])", R"("i1")", "21"};

// The arguments with `@` replaced by the id text.
std::string with_id(std::string args, std::string const& id) {
    args.replace(args.find('@'), 1, id);
    return args;
}

TEST(UiIdArguments, AnIdOfAnotherKindIsAnInvalidId) {
    id_fixture f;
    struct id_case {
        char const* method;
        std::string args; // `@` stands for the id of the wrong kind
        bool photo_slot;  // the argument expects a photo (else an album)
    };
    std::vector<id_case> const cases = {
        {"photos", R"({"AlbumId":@})", false},
        {"isPhotoInSearch", R"({"ImageId":@,"Query":[]})", true},
        {"getPhoto", R"({"ImageId":@})", true},
        {"getPhoto", R"({"AlbumId":@})", false},
        {"getPhotoThumbnail", R"({"ImageId":@})", true},
        {"getPhotoThumbnail", R"({"AlbumId":@})", false},
        {"editPhotoCaption", R"({"ImageId":@,"Caption":"x"})", true},
        {"setHidden", R"({"ImageId":@,"Hidden":true})", true},
        {"setHidden", R"({"ImageIds":[@],"Hidden":true})", true},
        {"setPhotoDate", R"({"ImageIds":[@],"ImageDate":"20210101T000000"})", true},
        {"setPhotoManipulation", R"({"ImageId":@,"Manipulation":"[]"})", true},
        {"queuePhotosForDetection", R"({"ImageIds":[@]})", true},
        {"albums", R"({"AlbumIds":[@]})", false},
        {"albums", R"({"ParentId":@})", false},
        {"newAlbum", R"({"Name":"x","ParentId":@})", false},
        {"addItemsToAlbum", R"({"ParentId":{"a":1},"ImageIds":[@]})", true},
        {"addItemsToAlbum", R"({"ParentId":{"a":1},"AlbumIds":[@]})", false},
        {"addItemsToAlbum", R"({"ParentId":@,"ImageIds":[{"i":1}]})", false},
        {"renameAlbum", R"({"AlbumId":@,"Name":"x"})", false},
        {"reorderPhotosInAlbum", R"({"AlbumId":@,"ImageIds":[{"i":1}]})", false},
        {"reorderPhotosInAlbum", R"({"AlbumId":{"a":1},"ImageIds":[@]})", true},
        {"reorderPhotosInAlbum", R"({"AlbumId":{"a":1},"BeforeId":@,"ImageIds":[{"i":1}]})", true},
        {"setAlbumThumbnail", R"({"AlbumId":@,"ThumbnailId":{"i":1}})", false},
        {"setAlbumThumbnail", R"({"AlbumId":{"a":1},"ThumbnailId":@})", true},
        {"removePhotosFromAlbum", R"({"AlbumId":@,"ImageIds":[{"i":1}]})", false},
        {"removePhotosFromAlbum", R"({"AlbumId":{"a":1},"ImageIds":[@]})", true},
        {"createAlbumsFromAlbum", R"({"ParentId":@,"SourceAlbumId":{"a":2}})", false},
        {"createAlbumsFromAlbum", R"({"ParentId":{"a":1},"SourceAlbumId":@})", false},
        {"albumsGetPermissions", R"({"AlbumId":@})", false},
        {"importPhotos", R"({"AlbumId":@,"SourcePaths":[]})", false},
    };
    auto const stored = [&f] {
        return f.rows("SELECT * FROM albums") + f.rows("SELECT * FROM images") +
               f.rows("SELECT * FROM album_images");
    };
    std::string const before = stored();
    for (auto const& c : cases) {
        for (std::string const& id : c.photo_slot ? album_forms : photo_forms) {
            std::string const args = with_id(c.args, id);
            auto const [code, text] = f.call(c.method, args);
            EXPECT_EQ(code, 5) << c.method << " " << args << ": " << text;
            EXPECT_EQ(text, "logic error; probably an invalid argument (was: invalid id)")
                << c.method << " " << args;
        }
    }
    EXPECT_EQ(stored(), before) << "nothing is written";
}

TEST(UiIdArguments, IsPhotoInSearchWithoutAPhotoIsMalformed) {
    id_fixture f;
    for (char const* args : {R"({"Query":[]})", R"({"ImageId":null,"Query":[]})", "{}"}) {
        auto const [code, text] = f.call("isPhotoInSearch", args);
        EXPECT_EQ(code, 1) << args << ": " << text;
        EXPECT_EQ(text, "method or args is missing or have incorrect type") << args;
    }
    // The photo given, the same call answers.
    EXPECT_EQ(f.call("isPhotoInSearch", R"({"ImageId":{"i":1},"Query":[]})").second, "true");
    EXPECT_EQ(f.call("isPhotoInSearch", R"({"ImageId":21,"Query":[]})").second, "true");
}

} // namespace
