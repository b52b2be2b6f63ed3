// The interface's photo lists and the numbers around them: "photos", "isPhotoInSearch",
// "photosCounts", "photoSummary" and "photosByDate". Each reads the library inside one shared
// transaction, so that every query of one call sees the same state, and writes nothing.

#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/LibDB.hpp"
#include "Data/Lib_AlbumsImages.hpp"
#include "Data/Lib_AlbumsImagesWithAlbums.hpp"
#include "Data/Lib_Images.hpp"
#include "Data/Lib_ImagesFiles.hpp"
#include "Data/Lib_ImagesWithFiles.hpp"
#include "Data/VariablePrecisionDate.hpp"
#include "Logic/Library.hpp"
#include "Logic/SearchPhotos.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Logic {

using arguments::arg;
using arguments::has_arg;

namespace {

using Data::Lib::AlbumId;
using Data::Lib::ImageId;

// The largest "NumBins" of "photoSummary": the two counter arrays are allocated before any photo is
// placed, and any session may call the method.
constexpr long long max_summary_bins = 100000;

// The value is taken by copy and moved into place, so a caller can hand over a temporary or
// std::move a large array without a second copy. An existing member of the same name is replaced.
void put(json::object& o, char const* key, json::value v) {
    o[json::string(key)] = std::move(v);
}

// A time in the basic ISO form in whole seconds.
std::string whole_seconds(boost::posix_time::ptime const& t) {
    // The ISO form puts any fraction after the seconds, so the first 15 characters are date, "T"
    // and time: "20240131T235959.250000" becomes "20240131T235959". The fraction is cut off, not
    // rounded.
    return boost::posix_time::to_iso_string(t).substr(0, 15);
}

// The "Hidden" filter of the counts: every photo for null, hidden ones for true, visible ones for false
// (a NULL mark passes only the null filter).
dba::sql_boolean boolean_arg2(dba::sql_boolean const& column, json::value const& v) {
    // The null filter becomes a constant true rather than a test of the column, which is what lets
    // rows with a NULL mark through.
    if (v.is_null()) return dba::sql_boolean(true);
    return v.get<bool>() ? column : !column;
}

// The "requestedDetails" levels of "photos": the ids alone, the records of the date and state columns,
// or the records of every column.
enum class detail_level { ids, dates_and_state, full };

// Levels 0, 1 and 2; std::invalid_argument for any other integer, json::bad_get for another kind.
detail_level parse_detail_level(json::value const& v) {
    // A missing level means the full record, so a caller that wants the cheap list of ids has to
    // ask for level 0.
    if (v.is_null()) return detail_level::full;
    long long const level = v.get<long long>();
    if (level < 0 || level > 2) throw std::invalid_argument("invalid value for requestedDetails");
    return level == 0 ? detail_level::ids : level == 1 ? detail_level::dates_and_state : detail_level::full;
}

// A photo whose date precision is 0 counts as a photo without a date.
bool is_dated(unsigned precision) {
    // photoSummary uses this test for its totals, its bins and its calendar tree, so the three
    // agree on which photos have a date.
    return precision != Data::level_of(Data::date_precision::whole);
}

// The photos table's columns of detail_level::dates_and_state.
template <class T> dba::select_set level_one_columns(T const& t) {
    // Templated so that the plain photos table and the album join can share it; both must offer
    // these columns under the same names.
    return dba::select(t.imageid, t.present, t.hidden, t.processed, t.backup_flag_, t.restore_flag_,
                       t.image_date, t.image_date_precision, t.image_date_orig, t.serial_number);
}

// The parsed arguments of "photos", handed from UI::photos to list_photos. The defaults describe a
// call without arguments: full records of the whole library in the table's own order.
struct photo_list_options {
    detail_level level = detail_level::full;
    // Keys in order of rank, each with an optional leading "-". Empty keeps the default order of
    // the listed table.
    std::vector<std::string> sort_keys;
    std::optional<stdx::vector<json::value>> query;
    // Must be set when list_photos runs on the album join, which dereferences it without a test;
    // UI::photos picks that table only when it is set.
    boost::optional<AlbumId> album;
    std::optional<int> limit;
    // 0 leaves "Paths" out of the records, 1 gives only paths stored relative to the library, 2
    // and above gives full paths.
    long long path_level = 0;
    long long album_membership = 0;
};

// Steps of "photos" that depend on the listed table: the photos table, or the photos joined with the
// album's memberships.
template <class T>
json::array list_photos(UI const& session, dba::db_sqlite const& db, T& t, photo_list_options const& o,
                        std::map<ImageId, json::array>& paths) {
    // The query fills the columns of `t` itself, and the rows are later read back through `t`.
    // Anything the output loop reads for a level therefore has to be in that level's selection.
    dba::select_set columns;
    switch (o.level) {
    case detail_level::ids:
        columns = dba::select(t.imageid, t.present);
        break;
    case detail_level::dates_and_state:
        columns = level_one_columns(t);
        break;
    case detail_level::full:
        columns = dba::select_set(static_cast<dba::detail::base const&>(t));
        break;
    }

    // Only present photos are listed; search and album narrow this condition further. The finished
    // condition is used twice, for the membership subquery and for the list itself.
    dba::sql_boolean condition = t.present;
    if (o.query) {
        SearchPhotos<Data::Lib::Images, Data::Lib::Images> search(*o.query, t);
        condition = condition && search.condition;
    }
    dba::order_list order;
    // The branch is chosen at compile time because albumid and order_in_album are needed only from
    // the album join; an ordinary `if` would require them of the photos table too.
    if constexpr (std::is_same_v<T, Data::Lib::AlbumsImagesWithImages>) {
        condition = condition && t.albumid == *o.album;
        order = t.order_in_album;
    } else {
        order = t.date_order;
    }

    // Received keys replace the default order instead of refining it. They are appended in turn,
    // so the first key ranks highest and later ones break ties. An unknown key is logged and
    // skipped without failing the call.
    if (!o.sort_keys.empty()) {
        order.clear();
        for (std::string const& received : o.sort_keys) {
            std::string key = received;
            bool reversed = false;
            // The "-" is stripped before the comparison, so "-date" is matched as "date" with
            // `reversed` set. The warnings print `received`, which still has the sign.
            if (!key.empty() && key.front() == '-') {
                reversed = true;
                key.erase(0, 1);
            }
            // `descending` is the key's natural direction and "-" flips it, hence the inequality.
            // "date" gives false != false, ascending, and "-date" gives descending; "album" starts
            // as descending, so "-album" is the ascending one.
            auto const add = [&](dba::detail::selectable const& column, bool descending) {
                order +=
                    dba::order_element(column, descending != reversed ? dba::order_desc : dba::order_asc);
            };
            if (key == "date")
                add(t.image_date, false);
            else if (key == "date_precision")
                add(t.image_date_precision, false);
            else if (key == "date_original")
                add(t.image_date_orig, false);
            else if (key == "date_added")
                add(t.add_date, false);
            else if (key == "processed")
                add(t.processed, false);
            else if (key == "hidden")
                add(t.hidden, false);
            else if constexpr (std::is_same_v<T, Data::Lib::AlbumsImagesWithImages>) {
                // "album" sorts by the position in the album, which only the join has. For a list
                // without an album the same key ends in the warning below.
                if (key == "album")
                    add(t.image_position, true);
                else
                    APPLOG(applog::log_level::warning) << "photos: invalid ordering '" << received << "'";
            } else {
                APPLOG(applog::log_level::warning) << "photos: invalid ordering '" << received << "'";
            }
        }
    }

    // Memberships are keyed back to the listed photos; the limit does not restrict them.
    std::map<ImageId, json::array> albums;
    // One query collects the memberships of all matching photos, instead of one query per photo.
    // Only the photo ids restrict it, so when one album is listed, a record's "Albums" can also
    // name the other albums of that photo.
    if (o.level != detail_level::ids && o.album_membership > 0) {
        Data::Lib::AlbumsImagesWithAlbums memberships(db);
        dba::sql_query const listed = dba::subquery(dba::select(t.imageid), condition);
        unsigned const n =
            dba::query(dba::select(memberships.albumid, memberships.imageid), memberships.imageid.in(listed));
        // The table object doubles as the cursor: set_row and ++ move it, and get() reads the
        // column of the current row. The same pattern reads every query result in these methods.
        for (memberships.set_row(0); memberships.current_row() < n; ++memberships)
            albums[memberships.imageid.get()].push_back(session.encode_id(memberships.albumid.get()));
    }

    dba::limit const limit = o.limit ? dba::limit(*o.limit) : dba::limit();
    // Runs after the membership query and leaves its rows in `t`; from here to the end of the loop
    // `t` must not be used for another query.
    unsigned const rows = dba::query(columns, condition, dba::having_clause(), order, limit);
    APPLOG(applog::log_level::debug) << "photos queried";

    json::array out;
    out.reserve(rows);
    for (t.set_row(0); t.current_row() < rows; ++t) {
        ImageId const id = t.imageid.get();
        // At this level the result is a plain array of encoded ids. The other levels give an array
        // of objects, so a client has to know which level it asked for.
        if (o.level == detail_level::ids) {
            out.push_back(session.encode_id(id));
            continue;
        }
        json::object record = t.compute_image_details(session.is_local_session());
        // Once paths are requested the key is present in each record, with an empty array for a
        // photo that has none, so a client need not tell a missing key from an empty list.
        if (o.path_level > 0) {
            auto it = paths.find(id);
            put(record, "Paths", it == paths.end() ? json::array() : it->second);
        }
        if (o.album_membership > 0) {
            auto it = albums.find(id);
            put(record, "Albums", it == albums.end() ? json::array() : it->second);
        }
        out.push_back(json::value(std::move(record)));
    }
    return out;
}

// The photos of "photoSummary" and "photosByDate": present, and selected by "Query" when the key is
// there; their time and date precision in query order.
std::vector<std::pair<boost::posix_time::ptime, unsigned>> dated_photos(dba::db_sqlite const& db,
                                                                        json::object const& args) {
    // Shared by photoSummary and photosByDate, so both count the same set of photos for the same
    // "Query". The caller must already hold the transaction.
    Data::Lib::Images images(db);
    dba::sql_boolean condition = images.present;
    if (has_arg(args, "Query")) {
        SearchPhotos<Data::Lib::Images, Data::Lib::Images> search(arg(args, "Query").get<json::array>(),
                                                                  images);
        condition = condition && search.condition;
    }
    unsigned const n = dba::query(
        dba::select(images.imageid, images.image_date, images.image_date_precision, images.present),
        condition);
    // The values are copied out because the table object, which holds the cursor, ends with this
    // function.
    std::vector<std::pair<boost::posix_time::ptime, unsigned>> out;
    out.reserve(n);
    for (images.set_row(0); images.current_row() < n; ++images)
        out.emplace_back(images.image_date.get(), images.image_date_precision.get());
    return out;
}

// One node of the calendar tree of "photoSummary": a year, a month or a day.
struct dateBins {
    std::uint32_t with_date = 0;
    std::uint32_t without_date = 0;
    // Children by month number under a year and by day number under a month. Empty at the deepest
    // level that was requested.
    std::map<unsigned, dateBins> bins;

    void add(bool dated) { ++(dated ? with_date : without_date); }

    // Recurses through the children and omits "dates" for a leaf. Keys are plain decimal numbers
    // without padding, so March is "3" and not "03".
    json::object to_object() const {
        json::object o;
        put(o, "withDate", json::value(static_cast<long long>(with_date)));
        put(o, "withoutDate", json::value(static_cast<long long>(without_date)));
        // One operand is widened before the addition, so the sum is formed in 64 bits: 3000000000
        // + 2000000000 would not fit the 32-bit counters.
        put(o, "total", json::value(static_cast<long long>(with_date) + without_date));
        if (!bins.empty()) {
            json::object sub;
            for (auto const& [number, node] : bins)
                sub[json::string(std::to_string(number))] = json::value(node.to_object());
            put(o, "dates", json::value(std::move(sub)));
        }
        return o;
    }
};

// The date key of "photosByDate"; 0 marks an absent month or day.
struct year_month_day {
    std::uint32_t year = 0;
    std::uint32_t month = 0;
    std::uint32_t day = 0;
};

// The order of the keys: the first `reverse` parts (year, month, day) descend, the others ascend.
struct ymd_less {
    int reverse = 0;

    // The first part that differs decides. With reverse = 1 the years descend and the months
    // ascend: 2021-03, 2021-05, 2020-01. An absent part is 0, so it comes before the real months
    // or days when ascending and after them when descending. Equal keys return false, as std::map
    // requires.
    bool operator()(year_month_day const& a, year_month_day const& b) const {
        std::uint32_t const pa[] = {a.year, a.month, a.day};
        std::uint32_t const pb[] = {b.year, b.month, b.day};
        for (int i = 0; i < 3; ++i) {
            if (pa[i] == pb[i]) continue;
            return reverse > i ? pa[i] > pb[i] : pa[i] < pb[i];
        }
        return false;
    }
};

} // namespace

// Needs an open library, since the current one is dereferenced here. The methods call it once and
// pass the handle on, so all their tables work on the connection that holds the transaction.
dba::db_sqlite UI::library_db() const {
    return *Data::LibDB::current();
}

// Parses the arguments, collects the file paths per photo if they are wanted, then lets
// list_photos query the photos and attach the paths by id. The path query comes first because
// list_photos builds finished records and does not return to them.
json::value UI::photos(json::object const& args) {
    photo_list_options o;
    o.level = parse_detail_level(arg(args, "requestedDetails"));
    json::value const order = arg(args, "Order");
    // Anything but an array is ignored and leaves the default order, while an element that is not
    // a string still fails in get.
    if (order.is_type<json::array>())
        for (json::value const& key : order.get<json::array>())
            o.sort_keys.push_back(key.get<json::string>().str());
    APPLOG(applog::log_level::debug) << "photos start";
    json::value const query = arg(args, "Query");
    if (!query.is_null()) o.query = query.get<json::array>();
    o.album = AlbumId::optional(arg(args, "AlbumId"));
    json::value const limit = arg(args, "Limit");
    if (!limit.is_null()) {
        long long const n = limit.get<long long>();
        // Zero and negative limits mean no limit. Larger values are capped before the cast to int:
        // 5000000000 becomes 2147483647 instead of wrapping to an unrelated number.
        if (n > 0) o.limit = static_cast<int>(std::min<long long>(n, INT_MAX));
    }

    dba::db_sqlite const db = library_db();
    // Taken before the first query and held until the method returns, so the paths collected below
    // and the photos listed afterwards belong together.
    dba::shared_transaction transaction(db);
    o.path_level = arg(args, "localPathLevel").get_safe<long long>(0);
    o.album_membership = arg(args, "albumMembership").get_safe<long long>(0);

    std::map<ImageId, json::array> paths;
    // Level 0 returns bare ids with no record to carry paths, so the file query is skipped for it.
    if (o.level != detail_level::ids && o.path_level >= 1) {
        Data::Lib::ImagesFiles files(db);
        dba::sql_boolean condition(true);
        if (o.query) {
            // The search is built a second time, now against the files table, because a condition
            // refers to the columns of the table it was built for. Paths of photos that are not
            // listed in the end, such as those not present, are simply never looked up.
            SearchPhotos<Data::Lib::ImagesFiles, Data::Lib::ImagesFiles> search(*o.query, files);
            condition = search.condition;
        }
        if (o.album) {
            Data::Lib::AlbumsImages memberships(db);
            condition = condition && files.imageid.in(dba::subquery(dba::select(memberships.imageid),
                                                                    memberships.albumid == *o.album));
        }
        std::filesystem::path root;
        if (o.path_level >= 2) {
            // Needed only to complete relative paths, so level 1 does without it.
            root = Library::currentLibraryPath();
            // Without a running worker the open library database still knows its folder.
            if (root.empty()) root = Data::LibDB::current()->base_path();
        }
        unsigned const n =
            dba::query(dba::select_set(static_cast<dba::detail::base const&>(files)), condition);
        for (files.set_row(0); files.current_row() < n; ++files) {
            std::filesystem::path const path(files.file_path.get().string());
            // A photo with several files collects several paths. The entry is created even if the
            // path is then skipped, which gives the same empty array as a photo without an entry.
            json::array& list = paths[files.imageid.get()];
            if (o.path_level == 1) {
                if (!path.has_root_directory()) list.push_back(json::value(path.string()));
            } else {
                // A path with a root directory stands as it is and a relative one is joined to the
                // library folder: "a/b.jpg" under "/lib" gives "/lib/a/b.jpg". Level 1 leaves out
                // the rooted ones, since they lie outside the relative scheme.
                list.push_back(json::value((path.has_root_directory() ? path : root / path).string()));
            }
        }
    }

    json::array out;
    // The choice of table selects the instance of list_photos, and with it the default order and
    // whether the "album" key is understood.
    if (o.album) {
        Data::Lib::AlbumsImagesWithImages listed(db);
        out = list_photos(*this, db, listed, o, paths);
    } else {
        Data::Lib::Images listed(db);
        out = list_photos(*this, db, listed, o, paths);
    }
    APPLOG(applog::log_level::debug) << "photos complete";
    return json::value(std::move(out));
}

json::value UI::isPhotoInSearch(json::object const& args) {
    // The photo is required: without it (absent or null) the call itself is malformed.
    json::value const photo = arg(args, "ImageId");
    if (photo.is_null()) throw comm::malformed_call();
    ImageId const id(photo);
    dba::db_sqlite const db = library_db();
    dba::shared_transaction transaction(db);
    Data::Lib::ImagesFiles files(db);
    SearchPhotos<Data::Lib::ImagesFiles, Data::Lib::ImagesFiles> search(arg(args, "Query").get<json::array>(),
                                                                        files);
    // Adding the id to the search condition lets the database test one photo instead of returning
    // the whole result. The count is compared with 0, not 1, because more than one file of the
    // photo may match.
    return json::value(dba::count(dba::select(files.imageid), search.condition && files.imageid == id) != 0);
}

json::value UI::photosCounts(json::object const& args) {
    json::value const hidden = arg(args, "Hidden");
    // The value is discarded; the call is there to throw on a wrong type up front. Without it a
    // bad "Hidden" would go unnoticed when "Items" is empty or has only unknown names.
    if (!hidden.is_null()) hidden.get<bool>();
    json::array const items = arg(args, "Items").get<json::array>();
    dba::db_sqlite const db = library_db();
    dba::shared_transaction transaction(db);
    json::array out;
    for (json::value const& item : items) {
        std::string const name = item.get<json::string>().str();
        if (name == "present") {
            Data::Lib::Images images(db);
            out.push_back(json::value(static_cast<long long>(
                dba::count(dba::select_set(static_cast<dba::detail::base const&>(images)),
                           images.present && boolean_arg2(images.hidden, hidden)))));
        } else if (name == "files") {
            // Counts rows of photos joined with their files, so a photo with two files adds two.
            // Unlike "present", this item does not test the present mark.
            Data::Lib::ImagesWithFiles files(db);
            out.push_back(json::value(static_cast<long long>(
                dba::count(dba::select_set(static_cast<dba::detail::base const&>(files)),
                           boolean_arg2(files.hidden, hidden)))));
        } else {
            // An unknown name still takes its place in the answer, because results are matched to
            // "Items" by position: ["present", "other"] gives a number followed by null.
            out.push_back(json::value());
        }
    }
    return json::value(std::move(out));
}

json::value UI::photoSummary(json::object const& args) {
    dba::db_sqlite const db = library_db();
    dba::shared_transaction transaction(db);
    std::vector<std::pair<boost::posix_time::ptime, unsigned>> const rows = dated_photos(db, args);

    json::object out;
    // Returns before "NumBins" and "DateBins" are read, so an empty selection has neither
    // "distribution" nor "dates". The code below relies on this, as it takes rows.front() and
    // needs a real time span.
    if (rows.empty()) {
        put(out, "beginDate", json::value());
        put(out, "endDate", json::value());
        for (char const* key :
             {"withDate", "withoutDate", "total", "photosWithDate", "photosWithoutDate", "totalPhotos"})
            put(out, key, json::value(0));
        return json::value(std::move(out));
    }

    // Both bounds start at the first row, so a time can move only one of them and the else-if
    // misses nothing. Photos without a date take part too, through their stored time.
    boost::posix_time::ptime begin = rows.front().first, end = rows.front().first;
    long long with_date = 0, without_date = 0;
    for (auto const& [time, precision] : rows) {
        if (time < begin)
            begin = time;
        else if (time > end)
            end = time;
        ++(is_dated(precision) ? with_date : without_date);
    }
    put(out, "beginDate", json::value(whole_seconds(begin)));
    put(out, "endDate", json::value(whole_seconds(end)));
    put(out, "withDate", json::value(with_date));
    put(out, "withoutDate", json::value(without_date));
    put(out, "total", json::value(with_date + without_date));
    // The same three numbers again under a second set of names; both sets have to stay equal.
    put(out, "photosWithDate", json::value(with_date));
    put(out, "photosWithoutDate", json::value(without_date));
    put(out, "totalPhotos", json::value(with_date + without_date));

    json::value const num_bins = arg(args, "NumBins");
    if (!num_bins.is_null() && num_bins.get<long long>() > 0) {
        long long const n = num_bins.get<long long>();
        // Must precede the next line, which allocates two counters per bin from the caller's
        // number.
        if (n > max_summary_bins) throw std::invalid_argument("invalid value for NumBins");
        std::vector<std::uint32_t> dated(static_cast<std::size_t>(n)), undated(static_cast<std::size_t>(n));
        // Whole seconds: the span of the calendar (years 1400 to 9999) times the bound on the bins
        // stays far below the 64-bit range.
        std::int64_t const span = (end - begin).total_seconds();
        for (auto const& [time, precision] : rows) {
            std::int64_t bin = 0;
            // Scales the offset into 0..n-1. With a span of 100 seconds and 4 bins, offset 50
            // gives 50 * 4 / 100 = 2, while the latest photo gives 4 and is pulled back to 3. A
            // span under one second skips the division, which would be by zero, and puts all
            // photos into bin 0.
            if (span >= 1) bin = std::min<std::int64_t>((time - begin).total_seconds() * n / span, n - 1);
            ++(is_dated(precision) ? dated : undated)[static_cast<std::size_t>(bin)];
        }
        boost::posix_time::time_duration const width = (end - begin) / static_cast<int>(n);
        json::array distribution;
        distribution.reserve(static_cast<std::size_t>(n));
        for (long long i = 0; i < n; ++i) {
            json::object bin;
            // Counted back from the end, so the last bin closes exactly on endDate and the
            // remainder of the division falls to the first bin. For 100 seconds and 4 bins the
            // width is 25: bin 0 ends at 100 - 3 * 25 = 25, bin 3 at 100.
            put(bin, "endDate", json::value(whole_seconds(end - width * static_cast<int>(n - 1 - i))));
            put(bin, "withDate", json::value(static_cast<long long>(dated[static_cast<std::size_t>(i)])));
            put(bin, "withoutDate",
                json::value(static_cast<long long>(undated[static_cast<std::size_t>(i)])));
            put(bin, "total",
                json::value(static_cast<long long>(dated[static_cast<std::size_t>(i)]) +
                            undated[static_cast<std::size_t>(i)]));
            distribution.push_back(json::value(std::move(bin)));
        }
        put(out, "distribution", json::value(std::move(distribution)));
    }

    json::value const date_bins = arg(args, "DateBins");
    if (!date_bins.is_null() && date_bins.get<long long>() > 0) {
        // 1 gives years, 2 adds months, 3 and above adds days.
        long long const depth = date_bins.get<long long>();
        std::map<unsigned, dateBins> years;
        for (auto const& [time, precision] : rows) {
            bool const dated = is_dated(precision);
            auto const ymd = time.date().year_month_day();
            // A reference into a std::map stays valid while other entries are inserted, so `year`
            // and `month` can be held while their children are created.
            dateBins& year = years[static_cast<unsigned>(ymd.year)];
            year.add(dated);
            if (depth > 1) {
                dateBins& month = year.bins[static_cast<unsigned>(ymd.month)];
                month.add(dated);
                if (depth > 2) month.bins[static_cast<unsigned>(ymd.day)].add(dated);
            }
        }
        json::object dates;
        for (auto const& [year, node] : years)
            dates[json::string(std::to_string(year))] = json::value(node.to_object());
        put(out, "dates", json::value(std::move(dates)));
    }
    return json::value(std::move(out));
}

json::value UI::photosByDate(json::object const& args) {
    // Out-of-range values are pulled to the nearest bound instead of being refused: a "Detail" of
    // 0 acts as 1 and 7 acts as 3.
    long long const detail = std::clamp<long long>(arg(args, "Detail").get_safe<long long>(1), 1, 3);
    long long const reverse = std::clamp<long long>(arg(args, "Reverse").get_safe<long long>(0), 0, 3);
    dba::db_sqlite const db = library_db();
    dba::shared_transaction transaction(db);
    std::vector<std::pair<boost::posix_time::ptime, unsigned>> const rows = dated_photos(db, args);

    // The comparator carries the direction, so it is passed as an object and has to stay fixed for
    // the life of the map. The map's order is the order of the answer.
    std::map<year_month_day, std::uint32_t, ymd_less> counts(ymd_less{static_cast<int>(reverse)});
    for (auto const& [time, precision] : rows) {
        auto const ymd = time.date().year_month_day();
        year_month_day key;
        key.year = static_cast<std::uint32_t>(ymd.year);
        // A part is kept only if it was requested and the photo's date is that precise. At detail
        // 3, a photo known only to May 2021 counts under 2021-05 and one known only to 2021 under
        // 2021, so entries of different depth can stand side by side.
        if (detail >= 2 && precision != Data::level_of(Data::date_precision::year)) {
            key.month = static_cast<std::uint32_t>(ymd.month);
            if (detail == 3 && precision != Data::level_of(Data::date_precision::month))
                key.day = static_cast<std::uint32_t>(ymd.day);
        }
        ++counts[key];
    }
    json::array out;
    out.reserve(counts.size());
    for (auto const& [key, count] : counts) {
        json::array ymd{json::value(static_cast<long long>(key.year))};
        // Absent parts are left out, so the length of "ymd" tells the depth of the entry: [2021],
        // [2021, 5] or [2021, 5, 17].
        if (key.month != 0) ymd.push_back(json::value(static_cast<long long>(key.month)));
        if (key.day != 0) ymd.push_back(json::value(static_cast<long long>(key.day)));
        json::object entry;
        put(entry, "count", json::value(static_cast<long long>(count)));
        put(entry, "ymd", json::value(std::move(ymd)));
        out.push_back(json::value(std::move(entry)));
    }
    return json::value(std::move(out));
}

} // namespace Logic
