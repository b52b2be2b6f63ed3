#pragma once
// "main.images": the library's photos. A row stands for one picture content, identified by the Tiger
// hash of the file's bytes; its files are rows of "main.image_files". Deletes are final, and the
// reference triggers remove what belongs to the photo.

#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/filesystem/path.hpp>

#include "Data/IdTypeOps.hpp"
#include "Data/Ids.hpp"
#include "Data/UndoState.hpp"
#include "dba/column.hpp"
#include "dba/table.hpp"
#include "json/value.hpp"

struct CvSize;

namespace Data::Lib {

class Images : public dba::table {
  public:
    // Face-detection state. Photos below `detected` (or NULL) are queued for detection; `pending`
    // marks photos whose faces came from elsewhere (a peer, photo mail, a merge, an upgrade).
    enum processed_flag : int { unprocessed = 0, pending = 1, detected = 2 };
    // Online-backup state.
    enum backup_flag : int { uploaded_incomplete = 1, backup_started = 2, backed_up = 3 };
    // Restore-from-backup state.
    enum restore_flag : int { no_restore = 0, restore_failed = 1, restore_requested = 2 };

    explicit Images(dba::db_sqlite const& db);

    dba::column<ImageId, dba::not_null | dba::const_column> imageid{this, "imageid"};
    // The photo this one replaced when a known file's content changed; no reference is declared.
    dba::column<ImageId> parentid{this, "parentid"};
    // Held at full width in memory; the stored INTEGER is the same.
    dba::column<unsigned long, dba::not_null | dba::const_column> file_size{this, "file_size"};
    dba::column<std::string, dba::not_null | dba::const_column | dba::unique_index> file_hash{this,
                                                                                              "file_hash"};
    dba::column<int, dba::not_null | dba::const_column> image_width{this, "image_width"};
    dba::column<int, dba::not_null | dba::const_column> image_height{this, "image_height"};
    dba::column<boost::posix_time::ptime, dba::not_null> image_date{this, "image_date"};
    dba::column<unsigned int, dba::not_null> image_date_precision{this, "image_date_precision", "0"};
    dba::column<boost::posix_time::ptime> image_date_orig{this, "image_date_orig"};
    dba::column<std::string> caption{this, "caption"};
    dba::column<bool, dba::not_null> present{this, "present", "0"};
    dba::column<processed_flag, dba::not_null> processed{this, "processed", "0"};
    dba::column<bool, dba::not_null> hidden{this, "hidden", "0"};
    // The photo's edits as a JSON list; NULL while it was never edited.
    dba::column<json::array> manipulations{this, "manipulations"};
    dba::column<unsigned int, dba::not_null> serial_number{this, "serial_number", "0"};
    dba::column<boost::posix_time::ptime, dba::not_null> add_date{this, "add_date"};
    dba::column<backup_flag> backup_flag_{this, "backup_flag"};
    dba::column<restore_flag> restore_flag_{this, "restore_flag"};

    // The photo list's order: by date, then precision, then the date before its first change.
    dba::order_list const date_order{image_date, image_date_precision, image_date_orig};

    std::vector<column_base*> primaryKey() override { return {&imageid}; }
    // A change of presence, hidden mark or date schedules the albums holding the photos and the groups
    // showing them; a delete drops the photos' stored thumbnails first and schedules the same, groups
    // only when an album holds one of the photos.
    void updatePreHook(dba::sql_boolean const& condition) override;
    void deletePreHook(dba::sql_boolean const& condition) override;

    // The row with that id; the number of rows (0 or 1).
    unsigned queryRow(ImageId const& id);
    unsigned updateRow(ImageId const& id);
    // Updates the row whose id the object holds; dba::logic_error "cannot update with primary key set"
    // when a value was assigned to "imageid".
    unsigned updateRow();

    // The json details of the current row, which must carry "imageid"; a key is written only when the
    // row carries its column. Ids in their integer form when `integer_ids`, else in the run's form.
    json::object compute_image_details(bool integer_ids) const;

    // A valid original file of the current row (which carries "imageid", "file_size" and "file_hash"),
    // or an empty path.
    boost::filesystem::path get_file_path() const;

    // The path of a JPEG of the current row rendered for the request (keys "Manipulations", "MaxWidth",
    // "MaxHeight", "JPEGQuality", "EmbedMetadata", "debug_faces"), from the connection's rendered-image
    // cache, rendered first when the cache lacks it (always with "EmbedMetadata"). The row must carry
    // "imageid", "file_hash", "file_size", "image_width", "image_height" and "manipulations"; the
    // photo's stored edits replace the request's. Limits below 1, a row of unknown size and request
    // crops far larger than the photo are refused before anything is rendered.
    boost::filesystem::path processImage(json::object const& request) const;
    // Renders the current row's photo for the request into `out` at exactly `size`.
    void produceImage(json::object const& request, CvSize size, boost::filesystem::path const& out) const;

    // Undo operation: deletes the face templates, extracted faces and database thumbnails of the listed
    // photos that are present (a json array of image ids); the face rows stay.
    static void purge_derived_data(dba::unique_transaction const& t, json::value const& ids);
    void record_purge_derived_data(undo_state::record& r, std::set<ImageId> const& ids) const;
    void record_purge_derived_data(undo_state::record& r, ImageId const& id) const;

    // Undo operation: removes the listed photos that are present (a json array of image ids) with their
    // faces, the faces' extracted images and templates; photos that are not present stay.
    static void remove_images(dba::unique_transaction const& t, json::value const& ids);
    // Records `remove_images` of the photos, to run when the record is replayed (undoing their copy).
    void record_remove_images(undo_state::record& r, std::set<ImageId> const& ids) const;

    // ---- backup fragments
    // A fragment is an object {"plaintext", "plainhash", "ciphertext", "cipherhash"}: a contiguous piece
    // of a photo file, the Base64 Tiger hash of its bytes, those bytes under AES-128-CBC (PKCS#7) keyed
    // by that hash (key h[0..15], vector h[16..23] and eight zero bytes), and the Base64 text of a
    // 24-byte hash of the ciphertext. The plaintext hash is the fragment's key: it never reaches a log.

    // The file's pieces in file order. A file whose first byte is 0xFF is cut at some of its
    // frame-header, application and comment markers (the scan does not read segment lengths) and its
    // pieces carry "plaintext" only; any other file is one piece with "plainhash" = `hash`.
    static json::array fragment_image(json::binary const& bytes, std::string const& hash);
    // Adds "plainhash" when absent, then "ciphertext" and "cipherhash" (the first 24 bytes of SHA-256).
    static void encrypt_fragment(json::object& fragment);
    // The same with the Tiger hash of the ciphertext as "cipherhash" (whole files).
    static void encrypt_whole(json::object& fragment);
    // The plaintext of a ciphertext under the plaintext hash text; std::invalid_argument "invalid
    // plaintext hash" unless the text gives 24 bytes, std::runtime_error "EVP_DecryptFinal failed" or
    // "decrypt_fragment failed" when the result does not hash to it.
    static json::binary decrypt_fragment(json::binary const& ciphertext, std::string const& hash);
    // The encrypted fragments of the current row's file (the row carries "imageid", "file_size" and
    // "file_hash"); std::runtime_error "image file not available" when no valid file exists.
    json::array encrypt_image() const;
    // The current row's whole file as one fragment encrypted with encrypt_whole.
    json::object encrypt_image_whole() const;
};

} // namespace Data::Lib
