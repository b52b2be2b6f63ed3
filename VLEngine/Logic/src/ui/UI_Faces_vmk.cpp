// The face views of the interface session: every face of the chosen kinds with its details, in an order
// made of several sort keys, with the clusters of unknown faces kept where the interface last showed
// them under a cluster lock of the session; and counts of faces by kind. Both only read the library,
// under one shared transaction; the only state they change is the calling session's cluster locks.

#include "Logic/SearchPhotos.hpp"
#include "Logic/UI.hpp"

#include "Args.hpp"

#include "Data/IdTypeOps.hpp"
#include "Data/Lib_Faces.hpp"
#include "Data/Lib_FacesImages.hpp"
#include "Data/Lib_Persons.hpp"
#include "applog/logger.hpp"
#include "dba/query.hpp"
#include "dba/transaction.hpp"
#include "dba/type_ops.hpp"
#include "json/print.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Logic {

using arguments::arg;

using applog::log_level;
using Data::Lib::ClusterId;
using Data::Lib::FaceId;
using Data::Lib::FacesImages;
using Data::Lib::PersonId;
using Data::Lib::Persons;

namespace {

// The kinds of face a view lists. A face without a person is unknown, or suspect when recognition
// suggests a person; a face with a person is a person face while it takes part in recognition
// ("dirty_sem" set), else a manual tag.
enum class face_kind { unknown, suspect, person, manual };

// The rank of each kind for the "type" sort key; 0 leaves the kind out of the view.
struct face_ranks {
    std::uint32_t unknown = 1;
    std::uint32_t suspect = 2;
    std::uint32_t person = 3;
    std::uint32_t manual = 4;

    std::uint32_t& of(face_kind k) {
        switch (k) {
        case face_kind::unknown:
            return unknown;
        case face_kind::suspect:
            return suspect;
        case face_kind::person:
            return person;
        case face_kind::manual:
            return manual;
        }
        return unknown;
    }
};

boost::optional<face_kind> face_kind_named(std::string const& name) {
    if (name == "unknown") return face_kind::unknown;
    if (name == "suspect") return face_kind::suspect;
    if (name == "person") return face_kind::person;
    if (name == "manual") return face_kind::manual;
    return boost::none;
}

// "FaceTypes": the ranks follow the position in the array (invalid entries take a position too).
face_ranks face_ranks_of(json::value const& types) {
    if (types.is_null()) return face_ranks();
    face_ranks ranks{0, 0, 0, 0};
    std::uint32_t position = 1;
    for (json::value const& t : types.get<json::array>()) {
        std::string const name = t.get<json::string>().str();
        if (auto const kind = face_kind_named(name))
            ranks.of(*kind) = position;
        else
            APPLOG(log_level::warning) << "getFaceDetails: invalid face type '" << name << "'";
        ++position;
    }
    return ranks;
}

// One face of a view while it is ordered.
struct face_detail {
    std::uint32_t type = 0;
    FaceId faceid;
    PersonId personid;
    float confidence = 0;
    std::string imagedate;
    std::int32_t lock_position = 0;
    ClusterId cluster;
    // The counter of the faces of this face's cluster in the view, shared by all of them.
    std::uint32_t* count = nullptr;
    json::object details;
};

using name_map = std::map<PersonId, std::pair<std::string, std::string>>;

// A link of a comparison chain: its own key first, then its tie-break for records equal on that key.
class face_sort_base {
  public:
    face_sort_base() = default;
    face_sort_base(face_sort_base const&) = default;
    virtual ~face_sort_base() = default;

    // Whether a comes before b.
    virtual bool less(face_detail const& a, face_detail const& b) const = 0;
    virtual std::shared_ptr<face_sort_base> clone() const = 0;

    std::shared_ptr<face_sort_base> tie_break;

  protected:
    bool tied(face_detail const& a, face_detail const& b) const { return tie_break && tie_break->less(a, b); }
};

// Appends a copy of `next` at the end of the chain that starts at `head`.
void set_tie_break(face_sort_base& head, face_sort_base const& next) {
    face_sort_base* last = &head;
    while (last->tie_break)
        last = last->tie_break.get();
    last->tie_break = next.clone();
}

// A comparator of one key: `key_less` orders unequal keys ascending; descending reverses it.
template <class Derived> class face_sort_key : public face_sort_base {
  public:
    explicit face_sort_key(bool descending) : descending_(descending) {}

    bool less(face_detail const& a, face_detail const& b) const override {
        Derived const& self = static_cast<Derived const&>(*this);
        if (self.key_less(a, b)) return !descending_;
        if (self.key_less(b, a)) return descending_;
        return tied(a, b);
    }
    std::shared_ptr<face_sort_base> clone() const override {
        return std::make_shared<Derived>(static_cast<Derived const&>(*this));
    }

  protected:
    bool descending_;
};

class face_sort_type : public face_sort_key<face_sort_type> {
  public:
    using face_sort_key::face_sort_key;
    bool key_less(face_detail const& a, face_detail const& b) const { return a.type < b.type; }
};

class face_sort_confidence : public face_sort_key<face_sort_confidence> {
  public:
    using face_sort_key::face_sort_key;
    // Unordered values (NaN) compare as equal.
    bool key_less(face_detail const& a, face_detail const& b) const { return a.confidence < b.confidence; }
};

class face_sort_personid : public face_sort_key<face_sort_personid> {
  public:
    using face_sort_key::face_sort_key;
    // The null id is negative, so faces without a person come first.
    bool key_less(face_detail const& a, face_detail const& b) const {
        return a.personid.value() < b.personid.value();
    }
};

// The person's first (or last) name. An empty name sorts after every other name, so faces of unnamed or
// unknown persons come last.
class face_sort_name : public face_sort_key<face_sort_name> {
  public:
    face_sort_name(bool descending, name_map const& names, bool first)
        : face_sort_key(descending), names_(&names), first_(first) {}

    bool key_less(face_detail const& a, face_detail const& b) const {
        std::string const& x = name_of(a);
        std::string const& y = name_of(b);
        if (x.empty()) return false;
        if (y.empty()) return true;
        return x < y;
    }

  private:
    std::string const& name_of(face_detail const& d) const {
        static std::string const empty;
        auto const it = names_->find(d.personid);
        if (it == names_->end()) return empty;
        return first_ ? it->second.first : it->second.second;
    }

    name_map const* names_;
    bool first_;
};

class face_sort_imagedate : public face_sort_key<face_sort_imagedate> {
  public:
    using face_sort_key::face_sort_key;
    bool key_less(face_detail const& a, face_detail const& b) const { return a.imagedate < b.imagedate; }
};

// Locked clusters first in their remembered places (in either direction), then larger clusters, then
// cluster id and face id, so that each cluster's faces stay together.
class face_sort_cluster : public face_sort_base {
  public:
    explicit face_sort_cluster(bool descending) : descending_(descending) {}

    bool less(face_detail const& a, face_detail const& b) const override {
        if (a.lock_position != b.lock_position) return a.lock_position < b.lock_position;
        std::uint32_t const size_a = a.count ? *a.count : 0;
        std::uint32_t const size_b = b.count ? *b.count : 0;
        if (size_a != size_b) return (size_a > size_b) != descending_;
        if (a.cluster != b.cluster) return (a.cluster.value() < b.cluster.value()) != descending_;
        if (a.faceid != b.faceid) return (a.faceid.value() < b.faceid.value()) != descending_;
        return tied(a, b);
    }
    std::shared_ptr<face_sort_base> clone() const override {
        return std::make_shared<face_sort_cluster>(*this);
    }

  private:
    bool descending_;
};

// What the sort is handed: the chain's head, owned by the call.
struct face_sort_wrapper {
    face_sort_base const* head;
    bool operator()(face_detail const* a, face_detail const* b) const { return head->less(*a, *b); }
};

// The sort keys of "Order".
enum class face_sort_key_name { type, confidence, personid, firstname, lastname, imagedate, cluster };

boost::optional<face_sort_key_name> face_sort_key_named(std::string const& key) {
    if (key == "type") return face_sort_key_name::type;
    if (key == "confidence") return face_sort_key_name::confidence;
    if (key == "personid") return face_sort_key_name::personid;
    if (key == "firstname") return face_sort_key_name::firstname;
    if (key == "lastname") return face_sort_key_name::lastname;
    if (key == "imagedate") return face_sort_key_name::imagedate;
    if (key == "cluster") return face_sort_key_name::cluster;
    return boost::none;
}

// Every person's names; a null name is the empty text.
name_map face_load_names(dba::db_sqlite const& db) {
    Persons p(db);
    name_map names;
    unsigned const rows = dba::query(dba::select(p.personid, p.first_name, p.last_name));
    for (p.set_row(0); p.current_row() < rows; ++p)
        names.emplace(p.personid.get(), std::make_pair(p.first_name.get_value_or(std::string()),
                                                       p.last_name.get_value_or(std::string())));
    return names;
}

// The comparison chain of "Order"; empty when it names no valid key.
std::unique_ptr<face_sort_base> face_sort_chain(json::value const& order, dba::db_sqlite const& db,
                                                std::unique_ptr<name_map>& names) {
    std::unique_ptr<face_sort_base> head;
    if (order.is_null()) return head;
    for (json::value const& entry : order.get<json::array>()) {
        std::string const text = entry.get<json::string>().str();
        APPLOG(log_level::trace) << "order: " << text;
        bool const descending = !text.empty() && text.front() == '-';
        std::string const key = descending ? text.substr(1) : text;
        auto const name = face_sort_key_named(key);
        if (!name) {
            APPLOG(log_level::warning) << "getFaceDetails: invalid ordering '" << text << "'";
            continue;
        }
        std::unique_ptr<face_sort_base> next;
        switch (*name) {
        case face_sort_key_name::type:
            next = std::make_unique<face_sort_type>(descending);
            break;
        case face_sort_key_name::confidence:
            next = std::make_unique<face_sort_confidence>(descending);
            break;
        case face_sort_key_name::personid:
            next = std::make_unique<face_sort_personid>(descending);
            break;
        case face_sort_key_name::firstname:
        case face_sort_key_name::lastname:
            if (!names) names = std::make_unique<name_map>(face_load_names(db));
            next =
                std::make_unique<face_sort_name>(descending, *names, *name == face_sort_key_name::firstname);
            break;
        case face_sort_key_name::imagedate:
            next = std::make_unique<face_sort_imagedate>(descending);
            break;
        case face_sort_key_name::cluster:
            next = std::make_unique<face_sort_cluster>(descending);
            break;
        }
        if (!head)
            head = std::move(next);
        else
            set_tie_break(*head, *next);
    }
    return head;
}

// "Hidden" and its like: null is no restriction, true the column, false its negation; any other kind
// fails with json::bad_get.
dba::sql_boolean boolean_arg(dba::sql_boolean const& column, json::value const& v) {
    if (v.is_null()) return dba::sql_boolean(true);
    return v.get<bool>() ? column : !column;
}

// The categories of "facesCounts".
enum class face_count_item { faces, unknown, suspect, confirmed, manual };

boost::optional<face_count_item> face_count_item_named(std::string const& name) {
    if (name == "faces") return face_count_item::faces;
    if (name == "unknown") return face_count_item::unknown;
    if (name == "suspect") return face_count_item::suspect;
    if (name == "confirmed") return face_count_item::confirmed;
    if (name == "manual") return face_count_item::manual;
    return boost::none;
}

constexpr std::size_t max_cluster_locks = 10;

} // namespace

// ----- "getFaceDetails" ----------------------------------------------------------------------------------

json::value UI::getFaceDetails(json::object const& args) {
    face_ranks ranks = face_ranks_of(arg(args, "FaceTypes"));
    std::uint32_t details = 0;
    if (json::value const& d = arg(args, "Details"); !d.is_null())
        details = static_cast<std::uint32_t>(d.get<long long>());

    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    FacesImages fi(db);

    // The columns of the face's details, and those the view itself needs.
    dba::select_set columns =
        fi.face_details_columns(details == 0 ? 0 : static_cast<int>(4u | (details & 3u)));
    columns.insert(fi.suspectid);
    columns.insert(fi.clusterid);
    columns.insert(fi.suspect_conf);
    columns.insert(fi.dirty_sem);

    dba::sql_boolean where(true);
    bool query_present = false;
    // The photo query's evaluator lives until the rows are read: its condition may name its tables.
    std::unique_ptr<SearchPhotos<FacesImages, FacesImages>> search;
    if (json::value const& ids = arg(args, "FaceIds"); !ids.is_null()) {
        std::set<FaceId> const faces = FaceId::from_array(ids);
        if (faces.empty()) return json::value(json::array());
        where = fi.faceid.in(faces);
    } else if (json::value const& persons_arg = arg(args, "PersonIds"); !persons_arg.is_null()) {
        std::set<PersonId> const persons = PersonId::from_array(persons_arg);
        if (persons.empty()) return json::value(json::array());
        where = dba::sql_boolean(false);
        if (ranks.suspect != 0) where = where || fi.suspectid.in(persons);
        if (ranks.person != 0 || ranks.manual != 0) where = where || fi.personid.in(persons);
        ranks.unknown = 0; // unknown faces belong to no person
    } else if (json::value const& query = arg(args, "Query"); !query.is_null()) {
        search = std::make_unique<SearchPhotos<FacesImages, FacesImages>>(query.get<json::array>(), fi);
        where = search->condition;
        query_present = true;
    }

    dba::sql_boolean kinds(false);
    if (ranks.unknown != 0 && ranks.suspect != 0)
        kinds = fi.personid.isNull();
    else if (ranks.unknown != 0)
        kinds = fi.personid.isNull() && fi.suspectid.isNull();
    else if (ranks.suspect != 0)
        kinds = fi.personid.isNull() && fi.suspectid.isNotNull();
    if (ranks.person != 0 && ranks.manual != 0)
        kinds = kinds || fi.personid.isNotNull();
    else if (ranks.person != 0)
        kinds = kinds || (fi.personid.isNotNull() && fi.dirty_sem.isNotNull());
    else if (ranks.manual != 0)
        kinds = kinds || (fi.personid.isNotNull() && fi.dirty_sem.isNull());
    where = where && kinds;
    // Person faces are listed even when their photo file is missing, unless a photo query chose.
    if (ranks.person != 0 && !query_present)
        where = (fi.present || (fi.dirty_sem.isNotNull() && fi.personid.isNotNull())) && where;
    else
        where = fi.present && where;

    unsigned const rows = dba::query(columns, where);

    json::value const& lock_key = arg(args, "ClusterLock");
    bool const locking = !lock_key.is_null();
    std::shared_ptr<std::map<ClusterId, std::int32_t>> positions;
    if (locking) {
        cluster_lock lock(cluster_mutex_);
        auto& locks = cluster_locks_(lock);
        if (auto const it = locks.find(lock_key); it != locks.end()) positions = it->second.positions;
    }

    std::vector<face_detail> records;
    records.reserve(rows);
    std::map<ClusterId, std::uint32_t> cluster_counts;
    static json::string const suspect_ids_key("SuspectIds");
    static json::string const cluster_id_key("ClusterId");
    for (fi.set_row(0); fi.current_row() < rows; ++fi) {
        bool const detected = !fi.dirty_sem.is_null();
        face_detail d;
        if (!fi.personid.is_null()) {
            std::uint32_t const rank = detected ? ranks.person : ranks.manual;
            if (rank == 0) continue;
            d.type = rank;
            d.faceid = fi.faceid.get();
            d.personid = fi.personid.get();
            d.confidence = -1000.0f;
            d.details = fi.compute_face_details(local);
        } else {
            bool const suspect = !fi.suspectid.is_null();
            std::uint32_t const rank = suspect ? ranks.suspect : ranks.unknown;
            if (rank == 0) continue;
            d.details = fi.compute_face_details(local);
            json::array suspects;
            if (suspect) suspects.push_back(encode_id(fi.suspectid.get()));
            d.details[suspect_ids_key] = json::value(std::move(suspects));
            d.type = rank;
            d.faceid = fi.faceid.get();
            if (suspect) {
                d.personid = fi.suspectid.get();
                d.confidence = -fi.suspect_conf.get_value_or(0.0f);
            } else if (!fi.clusterid.is_null()) {
                d.cluster = fi.clusterid.get();
                std::uint32_t& count = cluster_counts[d.cluster];
                ++count;
                d.count = &count;
                d.details[cluster_id_key] = ClusterId::to_json(d.cluster);
                if (positions)
                    if (auto const it = positions->find(d.cluster); it != positions->end())
                        d.lock_position = it->second;
            }
        }
        if (!fi.image_date.is_null()) d.imagedate = dba::detail::ptime_to_db(fi.image_date.get());
        records.push_back(std::move(d));
    }

    std::vector<face_detail*> ordered;
    ordered.reserve(records.size());
    for (face_detail& d : records)
        ordered.push_back(&d);

    APPLOG(log_level::debug) << "getFaceDetails: setup sort";
    std::unique_ptr<name_map> names;
    std::unique_ptr<face_sort_base> const chain = face_sort_chain(arg(args, "Order"), db, names);
    if (chain) {
        APPLOG(log_level::debug) << "getFaceDetails: sorting results";
        std::sort(ordered.begin(), ordered.end(), face_sort_wrapper{chain.get()});
        APPLOG(log_level::debug) << "getFaceDetails: sort done";
    } else {
        APPLOG(log_level::debug) << "getFaceDetails: no sorting";
    }

    if (locking) {
        // The lock point: just after the last face of a cluster of two or more. Single-face clusters
        // before it keep their cluster; those after it lose it.
        std::size_t const n = ordered.size();
        std::size_t lock_point = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t* const count = ordered[i]->count;
            if (!count) continue;
            if (*count <= 1)
                *count = 2;
            else
                lock_point = i + 1;
        }
        for (std::size_t i = lock_point; i < n; ++i)
            if (ordered[i]->count) *ordered[i]->count = 0;

        cluster_lock lock(cluster_mutex_);
        auto& locks = cluster_locks_(lock);
        std::uint32_t& counter = cluster_lock_counter_(lock);
        cluster_record& record = locks[lock_key];
        record.sequence = ++counter;
        if (!record.positions) record.positions = std::make_shared<std::map<ClusterId, std::int32_t>>();
        for (std::size_t i = 0; i < lock_point; ++i)
            if (!ordered[i]->cluster.is_null())
                record.positions->emplace(
                    ordered[i]->cluster,
                    static_cast<std::int32_t>(static_cast<long long>(i) - static_cast<long long>(n)));
        while (locks.size() > max_cluster_locks) {
            auto oldest = locks.begin();
            for (auto it = locks.begin(); it != locks.end(); ++it)
                if (it->second.sequence < oldest->second.sequence) oldest = it;
            APPLOG(log_level::info) << "erasing cluster lock: " << oldest->first;
            locks.erase(oldest);
        }
    }

    json::array reply;
    reply.reserve(ordered.size());
    for (face_detail* d : ordered) {
        if (d->count && *d->count <= 1) d->details.erase(cluster_id_key);
        reply.push_back(json::value(std::move(d->details)));
    }
    return json::value(std::move(reply));
}

// ----- "facesCounts", "setEyeCoordinates" ----------------------------------------------------------------

json::value UI::facesCounts(json::object const& args) {
    dba::db_sqlite const db = library_db();
    dba::shared_transaction t(db);
    FacesImages fi(db);
    dba::sql_boolean const hidden = boolean_arg(fi.hidden, arg(args, "Hidden"));
    json::array reply;
    for (json::value const& item : arg(args, "Items").get<json::array>()) {
        auto const category = face_count_item_named(item.get<json::string>().str());
        if (!category) {
            reply.push_back(json::value());
            continue;
        }
        dba::sql_boolean condition(true);
        switch (*category) {
        case face_count_item::faces:
            condition = fi.present || (fi.dirty_sem.isNotNull() && fi.personid.isNotNull());
            break;
        case face_count_item::unknown:
            condition = fi.present && fi.suspectid.isNull() && fi.personid.isNull();
            break;
        case face_count_item::suspect:
            condition = fi.present && fi.suspectid.isNotNull() && fi.personid.isNull();
            break;
        case face_count_item::confirmed:
            condition = fi.dirty_sem.isNotNull() && fi.personid.isNotNull();
            break;
        case face_count_item::manual:
            condition = fi.present && fi.dirty_sem.isNull() && fi.personid.isNotNull();
            break;
        }
        reply.push_back(
            json::value(static_cast<long long>(dba::count(dba::select(fi.faceid), hidden && condition))));
    }
    return json::value(std::move(reply));
}

json::value UI::setEyeCoordinates(json::object const&) {
    throw std::runtime_error("cannot set eye coordinates with visimark");
}

} // namespace Logic
