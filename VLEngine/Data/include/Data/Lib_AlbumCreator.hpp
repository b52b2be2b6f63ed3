#pragma once
// Album creation from folder paths. The caller files sets of photos under folder paths (lists of folder
// names below a root of its choosing); the creator builds one album of a single type for every folder
// that holds photos directly or below it, under an optional parent album, and adds the photos.
//
// For an exclusive type (a photo in at most one album of the type) the creator keeps that rule: photos
// already in the target branch are skipped, photos in other albums of the type are refused and handed
// back, photos in albums above the parent album move down into the new albums, and a photo met under two
// paths is filed at the deepest folder the paths share (a first placement at a top-level folder stays).
// For a multi-membership type every photo goes into the album of every path it came with.
//
// Everything is written inside the caller's unique transaction and recorded on the caller's undo record;
// the creator never commits. Calling order: construct, add_images any number of times, create_albums
// once, then image_albums as often as wanted.
//
//     dba::unique_transaction t(db);
//     Data::Lib::AlbumCreator c(t, *Data::Lib::AlbumsTypes::find("event"), parent);
//     refused = c.add_images(photos, {"2010", "summer"});
//     c.create_albums(record, Data::Lib::conflict_policy::fail);
//     t.commit();

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Data/AlbumPolicies.hpp"
#include "Data/AlbumsTypes.hpp"
#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/Lib_Albums.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/UndoState.hpp"

namespace dba {
class unique_transaction;
}

namespace Data::Lib {

class AlbumCreator {
  public:
    struct album_hierarchy;
    using children_map = std::map<std::string, album_hierarchy>;
    // A node is named by its place in its parent's children; nodes are never removed, so such a place
    // stays valid while the creator lives.
    using node_ref = children_map::iterator;

    // One folder of the tree.
    struct album_hierarchy {
        explicit album_hierarchy(std::optional<node_ref> parent_node = std::nullopt) : parent(parent_node) {}

        std::optional<node_ref> parent; // none for a top-level node and for the root
        children_map children;          // in byte-wise name order
        std::set<ImageId> images;       // photos filed directly here
        std::optional<AlbumId> album_id;

        // Photos here or anywhere below.
        bool has_images() const;
    };

    // Reads the photo sets the exclusive rule needs; database errors pass through.
    AlbumCreator(dba::unique_transaction const& t, AlbumsTypes::album_type const& type,
                 std::optional<AlbumId> const& parent);
    AlbumCreator(AlbumCreator const&) = delete;
    AlbumCreator& operator=(AlbumCreator const&) = delete;

    // Files the photos under the path (folder names used verbatim; empty: the root) and returns the ones
    // refused because another album of the exclusive type holds them. Writes nothing.
    std::set<ImageId> add_images(std::set<ImageId> const& images, std::vector<std::string> const& path);

    // Creates or reuses the albums and fills them. conflict_policy::fail makes an existing album of the
    // same type, name and parent an error (std::runtime_error "album exists"); conflict_policy::reuse
    // reuses the one with the smallest id. std::logic_error "cannot create sub album in non-hierarchy"
    // for a type without sub-albums given a parent album or a path deeper than one folder, before any
    // photo is added.
    void create_albums(undo_state::record& r, conflict_policy policy);
    // The stored-integer form: 0 is conflict_policy::fail, any other value conflict_policy::reuse.
    // Interface handlers read their argument through parse_conflict_policy instead, which also makes a
    // negative value fail.
    void create_albums(undo_state::record& r, int policy);

    // Appends one pair per filed photo and album: the root's photos with the parent album, then every
    // node's photos with its album, top-level nodes and their subtrees depth first in name order.
    void image_albums(std::multimap<ImageId, std::optional<AlbumId>>& out) const;

  private:
    // The node of the path, made on the way; none means the root.
    std::optional<node_ref> node_for_path(std::vector<std::string> const& path);
    static std::vector<std::string> path_of_node(node_ref node);
    std::set<ImageId>& images_of(std::optional<node_ref> const& node);
    void create_album_tree(album_hierarchy& node, std::string const& name,
                           std::optional<AlbumId> const& parent, undo_state::record& r,
                           conflict_policy policy);
    void add_images_to_album(album_hierarchy const& node, undo_state::record& r);
    static void list_images(album_hierarchy const& node, std::multimap<ImageId, std::optional<AlbumId>>& out);

    AlbumsTypes::album_type const& type;
    std::optional<AlbumId> parent;
    Albums albums;
    AlbumsImages album_images;
    album_hierarchy root;
    std::set<ImageId> images_elsewhere;
    std::set<ImageId> images_in_target;
    std::set<ImageId> images_in_ancestors;
    std::set<ImageId> images_to_unfile;
    // Where each photo of an exclusive type was filed; none means the root.
    std::map<ImageId, std::optional<node_ref>> placement;
};

} // namespace Data::Lib
