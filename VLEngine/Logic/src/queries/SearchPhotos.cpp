/*
 * Turns a list of JSON query objects into one SQL condition on a table that carries image ids.
 * search_query picks a handler for each object and joins the results with AND: tests on the image
 * id go into condition, tests on columns of the photo itself into image_condition. collapse_images
 * then folds the second into the first, so it has to run last. The constructor for peers switches
 * off some kinds of query and adds the permission tests after the query has been read, so a query
 * can narrow what a peer sees but not widen it.
 */
#include "Logic/SearchPhotos.hpp"

#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_AlbumsImagesWithAlbums.hpp"
#include "Data/Lib_AlbumsPermissions.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_Persons.hpp"
#include "Data/Lib_PersonsGroups.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <array>
#include <stdexcept>
#include <type_traits>

namespace Logic {

namespace {

using Data::Lib::AlbumId;
using Data::Lib::GroupId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;

// The C locale's classes of the ASCII bytes; every byte from 0x80 up and the other control bytes are
// in none of them.
enum class text_byte_class : unsigned char { other, alnum, space, punct };

// The order of the loops matters: the whole printable range is first marked as punctuation, then
// digits and letters overwrite their part. 'A' (0x41) is punct after the first loop and alnum at
// the end, while 0x7F is touched by none and stays other, the zero value.
constexpr std::array<text_byte_class, 256> make_text_byte_classes() {
    std::array<text_byte_class, 256> t{};
    for (int c = 0x21; c <= 0x7E; ++c)
        t[static_cast<std::size_t>(c)] = text_byte_class::punct;
    for (int c = '0'; c <= '9'; ++c)
        t[static_cast<std::size_t>(c)] = text_byte_class::alnum;
    for (int c = 'A'; c <= 'Z'; ++c)
        t[static_cast<std::size_t>(c)] = text_byte_class::alnum;
    for (int c = 'a'; c <= 'z'; ++c)
        t[static_cast<std::size_t>(c)] = text_byte_class::alnum;
    for (int c : {' ', '\t', '\n', '\v', '\f', '\r'})
        t[static_cast<std::size_t>(c)] = text_byte_class::space;
    return t;
}

constexpr std::array<text_byte_class, 256> text_byte_classes = make_text_byte_classes();

text_byte_class class_of(char c) {
    // The cast is needed where char is signed: byte 0xC3 would otherwise become index -61.
    return text_byte_classes[static_cast<unsigned char>(c)];
}

// SQLite's quoting stops at a NUL byte, which would turn the text into another one.
std::string const& checked_query_text(std::string const& text) {
    if (text.find('\0') != std::string::npos) throw std::invalid_argument("query text holds a NUL byte");
    return text;
}

// A "date" bound: eight digits, "T", six digits, optionally "." or "," and digits. The fraction is
// dropped: the library stores whole seconds.
boost::posix_time::ptime query_time(json::value const& v) {
    std::string const text = v.get<json::string>().str();
    auto const digits = [&text](std::size_t from, std::size_t n) {
        for (std::size_t i = from; i < from + n; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    // The length test comes first because the digits helper indexes without a bounds check.
    // "20240131T120000" is exactly 15 characters long.
    bool valid = text.size() >= 15 && digits(0, 8) && text[8] == 'T' && digits(9, 6);
    // A separator needs at least one digit after it: "20240131T120000.5" passes,
    // "20240131T120000." does not.
    if (valid && text.size() > 15)
        valid = (text[15] == '.' || text[15] == ',') && text.size() > 16 && digits(16, text.size() - 16);
    if (valid) {
        // The digits may still form no real time, such as month 13. The parser's exception is
        // swallowed so that every bad bound ends in the same invalid_argument below.
        try {
            boost::posix_time::ptime const t = boost::posix_time::from_iso_string(text.substr(0, 15));
            if (!t.is_special()) return t;
        } catch (std::exception const&) {
        }
    }
    throw std::invalid_argument("invalid time '" + text + "'");
}

// The pointer leads into the given object and is valid only as long as that object lives. A member
// holding a JSON null is still found; only a missing key gives nullptr.
json::value const* query_member(json::object const& o, char const* key) {
    auto it = o.find(json::string(key));
    return it == o.end() ? nullptr : &it->second;
}

} // namespace

// Every word must occur in an album name, the caption, a file path or a person's name, but
// different words may match in different places. "Anna's trip, 2019" gives Anna, trip and 2019;
// the single "s" is dropped. A text without a usable word gives a condition that is true and
// restricts nothing.
dba::sql_boolean search_text_condition(std::string text, Data::Lib::Images& images) {
    checked_query_text(text);
    dba::sql_boolean result(true);
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A word starts at an ASCII letter or digit, yet once started it runs on through bytes
        // from 0x80 up. "café" stays whole, while a leading "Ü" is skipped and "Übung" is searched
        // as "bung", which still matches as a part of the name.
        while (pos < text.size() && class_of(text[pos]) != text_byte_class::alnum)
            ++pos;
        std::size_t const begin = pos;
        while (pos < text.size() && class_of(text[pos]) != text_byte_class::space &&
               class_of(text[pos]) != text_byte_class::punct)
            ++pos;
        // The length is in bytes. Trailing separators also end here with length 0, and the outer
        // loop then stops because pos has reached the end.
        if (pos - begin < 2) continue;
        // Punctuation ends a word, so the pattern holds no wildcard or quote of its own.
        std::string const pattern = "%" + text.substr(begin, pos - begin) + "%";
        dba::db_sqlite const db = images.connection();
        Data::Lib::Albums albums(db);
        Data::Lib::AlbumsImages album_images(db);
        Data::Lib::ImagesFiles files(db);
        Data::Lib::Faces faces(db);
        Data::Lib::Persons persons(db);
        dba::sql_boolean const album = images.imageid.in(
            dba::subquery(dba::select(album_images.imageid),
                          album_images.albumid.in(
                              dba::subquery(dba::select(albums.albumid), albums.album_name.like(pattern)))));
        dba::sql_boolean const caption = images.caption.like(pattern);
        dba::sql_boolean const file =
            images.imageid.in(dba::subquery(dba::select(files.imageid), files.file_path.like(pattern)));
        dba::sql_boolean const person = images.imageid.in(
            dba::subquery(dba::select(faces.imageid), faces.personid.in(persons.name_like(pattern))));
        result = result && (((album || caption) || file) || person);
    }
    return result;
}

// Unrestricted search: the conditions come from the query alone.
template <class T1, class T2>
SearchPhotos<T1, T2>::SearchPhotos(stdx::vector<json::value> const& query, T1& searched)
    : table(searched), id_table(&searched) {
    search_query(query);
    collapse_images();
}

// Search on behalf of a peer. With groups_allowed and text_allowed false, "groupid", "groupids"
// and "text" objects fall through to the warning in search_query and restrict nothing.
template <class T1, class T2>
SearchPhotos<T1, T2>::SearchPhotos(
    stdx::vector<json::value> const& query, T1& searched, Data::Lib::AlbumsPermissions& album_permissions,
    std::string const& peer_user,
    std::set<std::string> const& peer_groups) requires(std::is_same_v<T1, Data::Lib::Images> ||
                                                       std::is_same_v<T1, Data::Lib::FacesImages> ||
                                                       std::is_same_v<T1, Data::Lib::AlbumsImagesWithImages>)
    : table(searched), permissions(&album_permissions), permission_user(peer_user),
      permission_groups(peer_groups), groups_allowed(false), text_allowed(false), id_table(&searched) {
    // Lets album searches test the membership row of the joined table itself instead of going
    // through a subquery on the image id.
    if constexpr (std::is_same_v<T1, Data::Lib::AlbumsImagesWithImages>)
        album_part = &static_cast<Data::Lib::AlbumsImages&>(searched);
    search_query(query);
    // Whatever the query asked for, a peer sees only present photos that are not hidden (a NULL mark
    // is not "not hidden") and that one of the albums it may see holds.
    Data::Lib::Images& photos = images();
    // Joined by AND after the query was read, so {"hidden": true} from a peer asks for photos both
    // hidden and not hidden and finds none.
    image_condition = (image_condition && !photos.hidden) && photos.present;
    condition = condition && permissions->allowImage(id_table->imageid, permission_user, permission_groups);
    collapse_images();
}

template <class T1, class T2> SearchPhotos<T1, T2>::~SearchPhotos() = default;

// Each object is handled by the first key that matches in the order below, so one with both
// "albumid" and "date" is searched by album only. To combine the two, the caller sends two
// objects.
template <class T1, class T2>
void SearchPhotos<T1, T2>::search_query(stdx::vector<json::value> const& query) {
    for (json::value const& element : query) {
        // Kept in a local for the whole round, because the pointers from query_member lead into
        // it.
        json::object const object = element.get<json::object>();
        if (auto v = query_member(object, "albumid")) {
            // The album keys also accept person ids; these go to the person search.
            if (PersonId::is_json(*v))
                search_person(PersonId(*v));
            else
                search_album(AlbumId(*v));
        } else if (auto v = query_member(object, "albumids")) {
            json::array const& ids = v->get<json::array>();
            // The first id decides for the whole list. An empty list goes to the album search,
            // which makes the condition false.
            if (!ids.empty() && PersonId::is_json(ids.front()))
                search_persons(PersonId::from_array(ids));
            else
                search_albums(AlbumId::from_array(ids));
        } else if (auto v = query_member(object, "branchid")) {
            if (PersonId::is_json(*v))
                search_person(PersonId(*v));
            else
                search_branch(AlbumId(*v));
        } else if (auto v = query_member(object, "branchids")) {
            json::array const& ids = v->get<json::array>();
            if (!ids.empty() && PersonId::is_json(ids.front()))
                search_persons(PersonId::from_array(ids));
            else
                search_branches(AlbumId::from_array(ids));
        } else if (auto v = query_member(object, "noalbum")) {
            std::string const type = checked_query_text(v->get<json::string>().str());
            Data::Lib::AlbumsImagesWithAlbums memberships(table.connection());
            // Keeps photos that are in no album of the given type; they may still be in albums of
            // another type.
            condition = condition && id_table->imageid.notIn(dba::subquery(dba::select(memberships.imageid),
                                                                           memberships.album_type == type));
        } else if (auto v = query_member(object, "imageid")) {
            search_image(ImageId(*v));
        } else if (auto v = query_member(object, "imageids")) {
            search_images(ImageId::from_array(*v));
        } else if (auto v = query_member(object, "personid")) {
            search_person(PersonId(*v));
        } else if (auto v = query_member(object, "personids")) {
            search_persons(PersonId::from_array(*v));
        } else if (auto v = groups_allowed ? query_member(object, "groupid") : nullptr) {
            GroupId const group(*v);
            dba::db_sqlite const db = table.connection();
            Data::Lib::Faces faces(db);
            Data::Lib::PersonsGroups members(db);
            // Goes from group to members to faces: a photo matches when at least one face on it
            // belongs to a member.
            condition = condition && id_table->imageid.in(dba::subquery(
                                         dba::select(faces.imageid),
                                         faces.personid.in(dba::subquery(dba::select(members.personid),
                                                                         members.groupid == group))));
        } else if (auto v = groups_allowed ? query_member(object, "groupids") : nullptr) {
            std::set<GroupId> const groups = GroupId::from_array(*v);
            // An empty list means "one of none", so it matches nothing and does not count as a
            // missing filter.
            if (groups.empty()) {
                condition = condition && dba::sql_boolean(false);
                continue;
            }
            dba::db_sqlite const db = table.connection();
            Data::Lib::Faces faces(db);
            Data::Lib::PersonsGroups members(db);
            condition = condition && id_table->imageid.in(dba::subquery(
                                         dba::select(faces.imageid),
                                         faces.personid.in(dba::subquery(dba::select(members.personid),
                                                                         members.groupid.in(groups)))));
        } else if (auto v = query_member(object, "hidden")) {
            bool const hidden = v->get<bool>();
            Data::Lib::Images& photos = images();
            // A NULL mark counts as not hidden here, so {"hidden": false} also finds photos that
            // were never marked. The test for peers is stricter and leaves those out.
            image_condition = image_condition && (hidden ? dba::sql_boolean(photos.hidden)
                                                         : (photos.hidden.isNull() || !photos.hidden));
        } else if (auto v = query_member(object, "date")) {
            // The range includes begin and excludes end, so 20240101T000000 to 20240201T000000 is
            // exactly January and adjoining ranges share no photo. Either bound may be missing.
            json::object const& range = v->get<json::object>();
            json::value const* begin = query_member(range, "begin");
            json::value const* end = query_member(range, "end");
            if (begin) {
                boost::posix_time::ptime const t = query_time(*begin);
                image_condition = image_condition && images().image_date >= t;
            }
            if (end) {
                boost::posix_time::ptime const t = query_time(*end);
                image_condition = image_condition && images().image_date < t;
            }
        } else if (auto v = text_allowed ? query_member(object, "text") : nullptr) {
            std::string text = v->get<json::string>().str();
            image_condition = image_condition && search_text_condition(std::move(text), images());
        } else {
            // Only logged, so an unknown object leaves the result as wide as it was.
            APPLOG(applog::log_level::warning) << "UI: unrecognized query object from UI";
        }
    }
}

template <class T1, class T2> void SearchPhotos<T1, T2>::search_album(AlbumId const& album) {
    dba::db_sqlite const db = table.connection();
    auto const& id = id_table->imageid;
    // Three negative ids are no stored albums but computed sets. They do not ask album_allowed;
    // for a peer, the image test added by the constructor still applies to them.
    switch (album.value()) {
    case -3: {
        // Photos that belong to no album at all.
        Data::Lib::AlbumsImagesWithAlbums memberships(db);
        condition = condition && id.notIn(dba::subquery(dba::select(memberships.imageid)));
        return;
    }
    case -2: {
        // The 500 photos added last, with image_date deciding between equal add dates. The limit
        // acts on the whole library before the other conditions, so combined with a date range the
        // result can be much smaller than 500.
        Data::Lib::Images photos(db);
        condition = condition &&
                    id.in(dba::subquery(
                        dba::select(photos.imageid), dba::where_clause(), dba::having_clause(),
                        dba::order(dba::order_element(photos.add_date, dba::order_desc), photos.image_date),
                        dba::limit(500)));
        return;
    }
    case -4: {
        // Photos with at least one face that has no person assigned.
        Data::Lib::Faces faces(db);
        condition = condition && id.in(dba::subquery(dba::select(faces.imageid), faces.personid.isNull()));
        return;
    }
    default:
        break;
    }
    // The table has one row for each membership. A photo in albums 3 and 7 would, with a subquery
    // on its image id, also return its row for 7 when 3 is asked for; testing the row's own album
    // id avoids that.
    if (album_part) {
        condition = condition && (album_part->albumid == album && album_allowed(album_part->albumid));
        return;
    }
    Data::Lib::AlbumsImages memberships(db);
    condition =
        condition && id.in(dba::subquery(dba::select(memberships.imageid),
                                         memberships.albumid == album && album_allowed(memberships.albumid)));
}

template <class T1, class T2> void SearchPhotos<T1, T2>::search_albums(std::set<AlbumId> const& albums) {
    // No albums means no photos; skipping the condition would return everything instead.
    if (albums.empty()) {
        condition = condition && dba::sql_boolean(false);
        return;
    }
    if (album_part) {
        condition = condition && (album_part->albumid.in(albums) && album_allowed(album_part->albumid));
        return;
    }
    Data::Lib::AlbumsImages memberships(table.connection());
    condition = condition && id_table->imageid.in(dba::subquery(dba::select(memberships.imageid),
                                                                memberships.albumid.in(albums) &&
                                                                    album_allowed(memberships.albumid)));
}

template <class T1, class T2> void SearchPhotos<T1, T2>::search_branch(AlbumId const& album) {
    Data::Lib::Albums tree(table.connection());
    std::set<AlbumId> branch = tree.descendants(album);
    // An album with nothing below it goes to search_album, which also knows the negative ids;
    // search_albums would look for them as stored albums.
    if (branch.empty()) {
        search_album(album);
        return;
    }
    // Added by hand to cover the top album as well: album 5 with 6 and 7 below it is searched as
    // 5, 6 and 7.
    branch.insert(album);
    search_albums(branch);
}

template <class T1, class T2> void SearchPhotos<T1, T2>::search_branches(std::set<AlbumId> const& albums) {
    Data::Lib::Albums tree(table.connection());
    // Starts from the given albums themselves; the set removes overlaps, such as album 6 given
    // together with its parent 5. An empty list stays empty and matches nothing.
    std::set<AlbumId> all = albums;
    for (AlbumId const& a : albums) {
        std::set<AlbumId> const below = tree.descendants(a);
        all.insert(below.begin(), below.end());
    }
    search_albums(all);
}

template <class T1, class T2> void SearchPhotos<T1, T2>::search_image(ImageId const& image) {
    condition = condition && id_table->imageid == image;
}

template <class T1, class T2> void SearchPhotos<T1, T2>::search_images(std::set<ImageId> const& ids) {
    condition = condition && id_table->imageid.in(ids);
}

// The test is on the image id, not on the face, so a search over the faces table also returns the
// other faces on the same photo.
template <class T1, class T2> void SearchPhotos<T1, T2>::search_person(PersonId const& person) {
    Data::Lib::Faces faces(table.connection());
    condition = condition &&
                id_table->imageid.in(dba::subquery(dba::select(faces.imageid), faces.personid == person));
}

// Matches photos showing at least one of the persons. Two separate "personid" objects are joined
// by AND and therefore ask for photos showing both.
template <class T1, class T2> void SearchPhotos<T1, T2>::search_persons(std::set<PersonId> const& persons) {
    if (persons.empty()) {
        condition = condition && dba::sql_boolean(false);
        return;
    }
    Data::Lib::Faces faces(table.connection());
    condition = condition &&
                id_table->imageid.in(dba::subquery(dba::select(faces.imageid), faces.personid.in(persons)));
}

// Gives the photo columns for image_condition. A table that is itself a photo table is used
// directly; otherwise a helper is created on first use, and its presence tells collapse_images
// that image_condition speaks of a different table.
template <class T1, class T2> Data::Lib::Images& SearchPhotos<T1, T2>::images() {
    if constexpr (std::is_base_of_v<Data::Lib::Images, T1>) {
        return static_cast<Data::Lib::Images&>(table);
    } else {
        if (!image_table) image_table = std::make_unique<Data::Lib::Images>(table.connection());
        return *image_table;
    }
}

template <class T1, class T2> void SearchPhotos<T1, T2>::collapse_images() {
    // Without a helper, image_condition is about the searched table's own columns or was never
    // extended, so it can be joined directly.
    if (!image_table) {
        condition = condition && image_condition;
        return;
    }
    // The helper's columns are not part of the searched table, so they need a subquery of their
    // own. It is left out when nothing was asked, for example after a text without usable words.
    if (!image_condition.is_true())
        condition = condition &&
                    id_table->imageid.in(dba::subquery(dba::select(image_table->imageid), image_condition));
    image_table.reset();
}

// Needed besides the test on the photo: a photo in an open album 3 and a closed album 9 passes
// that test through 3, so a peer asking for 9 would otherwise learn which of its visible photos
// are in there.
template <class T1, class T2>
dba::sql_boolean
SearchPhotos<T1, T2>::album_allowed(dba::sql_key_type<dba::type_ops<AlbumId>> const& column) const {
    if (!permissions) return dba::sql_boolean(true);
    return permissions->allowAlbum(column, permission_user, permission_groups);
}

// The member templates are defined in this source only, so these five instantiations are the ones
// other sources can link to; another table type needs its own entry here.
template class SearchPhotos<Data::Lib::ImagesFiles, Data::Lib::ImagesFiles>;
template class SearchPhotos<Data::Lib::Images, Data::Lib::Images>;
template class SearchPhotos<Data::Lib::Faces, Data::Lib::Faces>;
template class SearchPhotos<Data::Lib::FacesImages, Data::Lib::FacesImages>;
template class SearchPhotos<Data::Lib::AlbumsImagesWithImages, Data::Lib::AlbumsImagesWithImages>;

} // namespace Logic
