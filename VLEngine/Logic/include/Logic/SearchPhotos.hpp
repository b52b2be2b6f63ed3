#pragma once
// The photo query evaluator: a photo `Query` (a json array of condition objects, ANDed in order) becomes
// one condition over a library table whose rows carry an image id. The evaluator reads no photo rows:
// every condition is a column test or an IN / NOT IN subquery that SQLite evaluates inside the caller's
// own statement, so the caller builds it inside its read transaction and then uses `condition` as (part
// of) its where clause with its own columns, order and limit.
//
//     Data::Lib::Images images(db);
//     Logic::SearchPhotos<Data::Lib::Images, Data::Lib::Images> search(query, images);
//     dba::query(dba::select(images.imageid), images.present && search.condition);
//
// One object of a query holds one condition, under the first of these keys that it has: "albumid",
// "albumids", "branchid", "branchids", "noalbum", "imageid", "imageids", "personid", "personids",
// "groupid", "groupids", "hidden", "date", "text". An object with none of them is logged and ignored.
// Values from a query reach SQL only as integers or as quoted literals; text holding a NUL byte is
// refused with std::invalid_argument, since SQLite's quoting would cut it short.
//
// Forms: over Data::Lib::ImagesFiles, Images, Faces and FacesImages for interfaces; over Images,
// FacesImages and AlbumsImagesWithImages for peers, where album permissions, "not hidden" and "present"
// always apply and "groupid", "groupids" and "text" are not recognised.

#include <memory>
#include <set>
#include <string>
#include <type_traits>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "dba/expressions.hpp"
#include "json/value.hpp"

namespace Data::Lib {
class AlbumsImages;
class AlbumsImagesWithImages;
class AlbumsPermissions;
class FacesImages;
class Images;
} // namespace Data::Lib

namespace Logic {

// The free-text condition over `images`: every word of the text (a run of bytes that starts with an
// ASCII letter or digit and ends before white space or ASCII punctuation; words of one byte are
// dropped) occurs, as a case-insensitive substring, in the name of an album holding the photo, its
// caption, the path of one of its files, or a name of a person assigned to one of its faces (first
// name, last name or the name of one of the person's groups). No words: the always-true condition.
dba::sql_boolean search_text_condition(std::string text, Data::Lib::Images& images);

template <class T1, class T2> class SearchPhotos {
  public:
    // Interface form: no permission test, groups and text recognised.
    SearchPhotos(stdx::vector<json::value> const& query, T1& searched);
    // Peer form, over photos, faces with their photos or album contents: every row passes the album
    // permissions of `peer_user` with `peer_groups`, and only photos that are present and not hidden
    // pass, whatever the query holds; "groupid", "groupids" and "text" are not recognised.
    SearchPhotos(stdx::vector<json::value> const& query, T1& searched,
                 Data::Lib::AlbumsPermissions& album_permissions, std::string const& peer_user,
                 std::set<std::string> const&
                     peer_groups) requires(std::is_same_v<T1, Data::Lib::Images> ||
                                           std::is_same_v<T1, Data::Lib::FacesImages> ||
                                           std::is_same_v<T1, Data::Lib::AlbumsImagesWithImages>);
    ~SearchPhotos();
    SearchPhotos(SearchPhotos const&) = delete;
    SearchPhotos& operator=(SearchPhotos const&) = delete;

    T1& table;
    Data::Lib::AlbumsPermissions* permissions = nullptr;
    std::string permission_user;
    std::set<std::string> permission_groups;
    bool groups_allowed = true;
    bool text_allowed = true;
    // The table whose "imageid" the photo conditions test: the searched table itself.
    T2* id_table;
    // The searched table's album-membership part, in the peer form over album contents only.
    Data::Lib::AlbumsImages* album_part = nullptr;
    dba::sql_boolean condition{true};
    // Conditions on photo rows ("hidden", "date", "text"), folded into `condition` at the end.
    dba::sql_boolean image_condition{true};
    // A photos table of the evaluator's own, for searched tables without photo columns.
    std::unique_ptr<Data::Lib::Images> image_table;

    void search_query(stdx::vector<json::value> const& query);
    void search_album(Data::Lib::AlbumId const& album);
    void search_albums(std::set<Data::Lib::AlbumId> const& albums);
    void search_branch(Data::Lib::AlbumId const& album);
    void search_branches(std::set<Data::Lib::AlbumId> const& albums);
    void search_image(Data::Lib::ImageId const& image);
    void search_images(std::set<Data::Lib::ImageId> const& images);
    void search_person(Data::Lib::PersonId const& person);
    void search_persons(std::set<Data::Lib::PersonId> const& persons);

    // The photos table that photo-row conditions name.
    Data::Lib::Images& images();
    void collapse_images();

  private:
    // The album permission test on an album id column (the always-true condition without permissions).
    dba::sql_boolean album_allowed(dba::sql_key_type<dba::type_ops<Data::Lib::AlbumId>> const& column) const;
};

} // namespace Logic
