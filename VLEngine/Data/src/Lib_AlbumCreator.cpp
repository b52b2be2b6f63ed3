/*
 * Collects images in an in-memory tree of named folders, then writes that tree as albums of one
 * type with undo records. The constructor reads which images the type already holds, add_images
 * uses those sets to refuse, skip or place each image, and create_albums turns the folders into
 * rows and files the images. Unless the type allows multiple membership, an image sits in at most
 * one folder of the tree. Album ids reach the folders only in create_albums, so image_albums gives
 * complete answers only after it.
 */
#include "Data/Lib_AlbumCreator.hpp"

#include <stdexcept>

#include "applog/logger.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

namespace Data::Lib {

// Looks through the whole branch, because a folder without images of its own still needs an album
// when a subfolder has some. Branches emptied by add_images are skipped this way.
bool AlbumCreator::album_hierarchy::has_images() const {
    if (!images.empty()) return true;
    for (auto const& [name, child] : children)
        if (child.has_images()) return true;
    return false;
}

// The image sets are read once and not refreshed, so they describe the albums as they were at
// construction. Types with multiple membership return early and leave them empty, since add_images
// does not consult them for such types.
AlbumCreator::AlbumCreator(dba::unique_transaction const& t, AlbumsTypes::album_type const& album_type,
                           std::optional<AlbumId> const& parent_album)
    : type(album_type), parent(parent_album), albums(t.db()), album_images(t.db()) {
    root.album_id = parent;
    if (type.multi_membership) return;

    AlbumsImages q(t.db());
    Albums of_type(t.db());
    if (parent) {
        // Splits the type's albums around the parent. With A > B > C, a separate album X and
        // parent B, the target is B and C, the ancestor is A, and X counts as elsewhere. Adding
        // the ancestors to lineage only after the target query keeps A's images out of
        // images_in_target.
        std::set<AlbumId> lineage = albums.descendants(*parent);
        lineage.insert(*parent);
        std::set<AlbumId> const ancestors = albums.ancestors(*parent);
        if (!ancestors.empty()) images_in_ancestors = dba::query_set(q.imageid, q.albumid.in(ancestors));
        images_in_target = dba::query_set(q.imageid, q.albumid.in(lineage));
        lineage.insert(ancestors.begin(), ancestors.end());
        images_elsewhere = dba::query_set(
            q.imageid,
            q.albumid.in(dba::subquery(dba::select(of_type.albumid),
                                       of_type.album_type == type.type && of_type.albumid.notIn(lineage))));
    } else {
        // Without a parent the whole type is the target and images_elsewhere stays empty, so
        // nothing is refused and images already filed in the type are skipped.
        images_in_target = dba::query_set(
            q.imageid,
            q.albumid.in(dba::subquery(dba::select(of_type.albumid), of_type.album_type == type.type)));
    }
}

// Creates the missing folders along the way. An empty path returns no node, which stands for the
// root throughout this class. The returned references point into the tree and are kept in
// placement and as parent links, so folders must not be erased while those are in use.
std::optional<AlbumCreator::node_ref> AlbumCreator::node_for_path(std::vector<std::string> const& path) {
    std::optional<node_ref> node;
    children_map* level = &root.children;
    for (std::string const& name : path) {
        auto it = level->find(name);
        if (it == level->end()) it = level->emplace(name, album_hierarchy(node)).first;
        node = it;
        level = &it->second.children;
    }
    return node;
}

// Climbs from the folder to the top, collecting names backwards, then reverses them: C inside A/B
// yields A, B, C.
std::vector<std::string> AlbumCreator::path_of_node(node_ref node) {
    std::vector<std::string> path;
    for (std::optional<node_ref> n = node; n; n = (*n)->second.parent)
        path.push_back((*n)->first);
    return std::vector<std::string>(path.rbegin(), path.rend());
}

std::set<ImageId>& AlbumCreator::images_of(std::optional<node_ref> const& node) {
    return node ? (*node)->second.images : root.images;
}

// Returns the images refused because they are in an album of the same type outside the parent's
// line. Refusal is tested first, so an image that is both elsewhere and in the target is still
// refused. An image only in the target is skipped and not reported.
std::set<ImageId> AlbumCreator::add_images(std::set<ImageId> const& images,
                                           std::vector<std::string> const& path) {
    std::optional<node_ref> const node = node_for_path(path);
    std::set<ImageId> refused;
    if (type.multi_membership) {
        images_of(node).insert(images.begin(), images.end());
        return refused;
    }
    for (ImageId const& image : images) {
        if (images_elsewhere.count(image)) {
            refused.insert(image);
            continue;
        }
        if (images_in_target.count(image)) continue;
        auto const placed = placement.find(image);
        // The first placement takes the folder as given. An image now held by an ancestor album is
        // also marked for removal there, so that it moves down instead of being filed twice.
        if (placed == placement.end()) {
            placement.emplace(image, node);
            if (images_in_ancestors.count(image)) images_to_unfile.insert(image);
            images_of(node).insert(image);
            continue;
        }
        std::optional<node_ref> const old = placed->second;
        // A photo placed at the root or at a top-level folder stays there.
        if (!old || !(*old)->second.parent) continue;
        (*old)->second.images.erase(image);
        // An image seen under a second path moves to the deepest folder both paths share. A/B/C
        // followed by A/B/D gives A/B, while A/B followed by X/Y shares nothing and gives the
        // root. Later paths can therefore only lift an image, never push it deeper.
        std::vector<std::string> const old_path = path_of_node(*old);
        std::vector<std::string> common;
        for (std::size_t i = 0; i < old_path.size() && i < path.size() && old_path[i] == path[i]; ++i)
            common.push_back(path[i]);
        std::optional<node_ref> const shared = node_for_path(common);
        placed->second = shared;
        images_of(shared).insert(image);
    }
    return refused;
}

// Handles a folder before its children, which need its album id as their parent. In a type without
// hierarchy the check also rejects top-level folders when the creator was given a parent album.
void AlbumCreator::create_album_tree(album_hierarchy& node, std::string const& name,
                                     std::optional<AlbumId> const& parent_album, undo_state::record& r,
                                     conflict_policy policy) {
    if (!node.has_images()) return;
    if (!type.hierarchy && parent_album) throw std::logic_error("cannot create sub album in non-hierarchy");
    Albums q(albums.connection());
    dba::sql_boolean condition = q.album_type == type.type && q.album_name == name;
    // A top-level album needs the isNull test, because comparing with NULL by equality matches no
    // row in SQL.
    condition = condition && (parent_album ? q.album_parentid == *parent_album : q.album_parentid.isNull());
    std::set<AlbumId> const existing = dba::query_set(q.albumid, condition);
    if (!existing.empty()) {
        if (policy == conflict_policy::fail) throw std::runtime_error("album exists");
        // Several albums can share a name under one parent; the smallest id is reused.
        node.album_id = *existing.begin();
    } else {
        albums.album_type.set(type.type);
        albums.album_name.set(name);
        if (parent_album) albums.album_parentid.set(*parent_album);
        albums.insert(&albums.albumid);
        node.album_id = albums.albumid.get();
        // Only inserted albums get this record, so undo leaves reused ones in place.
        albums.record_delete_row(r, *node.album_id);
    }
    for (auto& [child_name, child] : node.children)
        create_album_tree(child, child_name, node.album_id, r, policy);
}

// Dereferencing album_id relies on create_album_tree having run: a folder with images passes
// has_images, as do all folders above it, so each has received an id.
void AlbumCreator::add_images_to_album(album_hierarchy const& node, undo_state::record& r) {
    if (!node.images.empty()) album_images.add_images(r, *node.album_id, node.images);
    for (auto const& [name, child] : node.children)
        add_images_to_album(child, r);
}

// Zero means fail on an existing album; every other value means reuse it.
void AlbumCreator::create_albums(undo_state::record& r, int policy) {
    create_albums(r, policy == 0 ? conflict_policy::fail : conflict_policy::reuse);
}

void AlbumCreator::create_albums(undo_state::record& r, conflict_policy policy) {
    APPLOG(applog::log_level::debug) << "AlbumCreator::create_albums: start";
    for (auto& [name, node] : root.children)
        create_album_tree(node, name, root.album_id, r, policy);
    // The removal is given a type and images but no album, so it has to come before the new
    // filing, which it could not tell apart from the old.
    if (!images_to_unfile.empty()) album_images.remove_images_from_type(r, type.type, images_to_unfile);
    for (auto const& [name, node] : root.children)
        add_images_to_album(node, r);
    // Images land here through an empty path or when their paths share no folder. Without a parent
    // album there is nowhere to file them, so they are only counted in the log.
    if (!root.images.empty()) {
        if (parent)
            album_images.add_images(r, *parent, root.images);
        else
            APPLOG(applog::log_level::info) << "AlbumCreator::create_albums: not adding "
                                            << root.images.size() << " images to root of " << type.type;
    }
    APPLOG(applog::log_level::debug) << "AlbumCreator::create_albums: done";
}

void AlbumCreator::list_images(album_hierarchy const& node,
                               std::multimap<ImageId, std::optional<AlbumId>>& out) {
    for (ImageId const& image : node.images)
        out.emplace(image, node.album_id);
    for (auto const& [name, child] : node.children)
        list_images(child, out);
}

// Root images are reported with the parent, or with no album when there is none. Refused and
// skipped images do not appear, and an image in several folders has one entry for each.
void AlbumCreator::image_albums(std::multimap<ImageId, std::optional<AlbumId>>& out) const {
    for (ImageId const& image : root.images)
        out.emplace(image, parent);
    for (auto const& [name, node] : root.children)
        list_images(node, out);
}

} // namespace Data::Lib
