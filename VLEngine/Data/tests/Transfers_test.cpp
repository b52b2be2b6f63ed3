// Transfers: new transfer ids, the rows of one transfer, and what removes them.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Data/ConfigKeys.hpp"
#include "Data/Lib_Config.hpp"
#include "Data/Lib_Transfers.hpp"
#include "Data/Lib_TransfersImages.hpp"
#include "Data/UndoState.hpp"
#include "LibTestSupport.hpp"
#include "dba/transaction.hpp"
#include "sqlite/db.hpp"

namespace transfers_test {

using lib_test::exec;
using lib_test::scalar;

using Data::undo_state;
using Data::Lib::AlbumId;
using Data::Lib::ImageId;
using Data::Lib::TransferId;
using Data::Lib::Transfers;

// Each test gets its own library with two images and two albums, enough to file one photo in
// several albums or leave it unfiled. The undo state is used by the tests that replay a recorded
// delete.
struct TransfersTest : ::testing::Test {
    lib_test::library lib;
    undo_state state;

    void SetUp() override {
        exec(lib.db, "INSERT INTO images(imageid, file_size, file_hash, image_width, image_height, image_date, "
                     "add_date, present, hidden) VALUES (1, 1, 'h1', 1, 1, '20200101T000000', '20200101T000000', 1, "
                     "0), (2, 1, 'h2', 1, 1, '20200101T000000', '20200101T000000', 1, 0);"
                     "INSERT INTO albums(albumid, album_name) VALUES (1, 'a'), (2, 'b');");
    }
    // Takes the next id in a transaction of its own and commits it, so that the value kept in the
    // configuration is there for the following call.
    long long next_id() {
        dba::unique_transaction t(lib.db);
        long long const id = Transfers(lib.db).next_transfer_id().value();
        t.commit();
        return id;
    }
    // Gives the kept id as text. A missing entry and an entry that is not an integer both come
    // back as "none".
    std::string stored() {
        dba::shared_transaction t(lib.db);
        json::value const v =
            Data::Lib::Config(lib.db).getValue(Data::Lib::ConfigKeys::db_prev_transfer_id, json::value("none"));
        return v.is_type<long long>() ? std::to_string(v.get<long long>()) : "none";
    }
    // Inserts one row (a photo, optionally filed in an album) of the transfer.
    void add_row(long long transfer, long long image, std::optional<long long> album) {
        dba::unique_transaction t(lib.db);
        Transfers tr(lib.db);
        tr.transferid.set(TransferId(transfer));
        tr.transfer_imageid.set(ImageId(image));
        // Without an album the column is left unset, which rows() prints as "-". The state is not
        // set here either; the tests expect it to read 0.
        if (album) tr.transfer_albumid.set(AlbumId(*album));
        tr.transfer_peerid.set(std::string("peer"));
        tr.insert();
        t.commit();
    }
    // Joins the rows as "transfer:image:album:state", separated by spaces, or gives "-" for an
    // empty table. ORDER BY 1 sorts the joined text, not the numbers, so transfer 10 would come
    // before transfer 2.
    std::string rows() {
        dba::shared_transaction t(lib.db);
        sqlite::stmt s = t.read_handle().prepare(
            "SELECT transferid || ':' || transfer_imageid || ':' || ifnull(transfer_albumid, '-') || ':' || "
            "transfer_state FROM transfers ORDER BY 1");
        std::string out;
        while (sqlite::step(s)) {
            std::string v;
            sqlite::column_text(v, s, 0);
            out += (out.empty() ? "" : " ") + v;
        }
        return out.empty() ? "-" : out;
    }
};

// The expected id is one more than the larger of the kept value and the largest transferid in the
// table: 10 and 7 give 11, 3 and 7 give 8. A kept value that is json text counts as 0, so "12"
// with a largest id of 4 gives 5.
TEST_F(TransfersTest, NextIdRisesAboveTheStoredValueAndTheLargestId) {
    struct case_type {
        char const* name;
        char const* stored_value;  // json text, or null for no row
        long long largest;         // 0: no rows
        long long expected;
    };
    std::vector<case_type> const cases = {
        {"first id", nullptr, 0, 1},
        {"stored above the largest", "10", 7, 11},
        {"largest above the stored", "3", 7, 8},
        {"a stored text counts as 0", "\"12\"", 0, 1},
        {"a stored text below the largest", "\"12\"", 4, 5},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        exec(lib.db, "DELETE FROM transfers; DELETE FROM config_vars WHERE name = 'db/prev_transfer_id';");
        if (c.stored_value)
            exec(lib.db, std::string("INSERT INTO config_vars VALUES ('db/prev_transfer_id', '") + c.stored_value +
                             "');");
        lib.close();  // the configuration cache starts again from the file
        lib.reopen();
        // Added after the reopen, and only for a nonzero id, so a 0 in the table of cases leaves
        // transfers empty.
        if (c.largest) add_row(c.largest, 1, std::nullopt);
        EXPECT_EQ(next_id(), c.expected);
        EXPECT_EQ(stored(), std::to_string(c.expected));
    }
}

TEST_F(TransfersTest, IdsKeepRisingAfterATransferIsDeleted) {
    EXPECT_EQ(next_id(), 1);
    add_row(5, 1, std::nullopt);
    EXPECT_EQ(next_id(), 6);
    exec(lib.db, "DELETE FROM transfers;");
    // The table is empty now, so 7 can only come from the kept value 6. Going by the rows alone
    // would hand out 1 again.
    EXPECT_EQ(next_id(), 7);
}

TEST_F(TransfersTest, RowsPerAlbumGoWithTheirImageAndTheUndoOfAStartRemovesOnlyItsRows) {
    add_row(1, 1, 1);
    add_row(1, 1, 2);
    add_row(1, 2, std::nullopt);
    add_row(2, 1, std::nullopt);
    add_row(2, 2, 1);
    EXPECT_EQ(rows(), "1:1:1:0 1:1:2:0 1:2:-:0 2:1:-:0 2:2:1:0") << "one photo in two albums gives two rows";

    undo_state::record r(state);
    {
        dba::unique_transaction t(lib.db);
        // Records the removal of transfer 2 under the undo record; the replay below runs it.
        // Transfer 1 shares both images and album 1 with it, so a delete matching on more than the
        // transfer id would show up in the rows.
        Transfers(lib.db).record_delete(r, TransferId(2));
        t.commit();
    }
    state.execute(r.to_json());
    EXPECT_EQ(rows(), "1:1:1:0 1:1:2:0 1:2:-:0");

    // Puts image 1 into a second transfer. Deleting the image must then take 1:1:1, 1:1:2 and
    // 3:1:- together, leaving just the row of image 2.
    add_row(3, 1, std::nullopt);
    exec(lib.db, "DELETE FROM images WHERE imageid = 1;");
    EXPECT_EQ(rows(), "1:2:-:0") << "deleting an image removes its rows in every transfer";
}

TEST_F(TransfersTest, AnUndoArgumentThatIsNoTransferIdDeletesNothing) {
    add_row(1, 1, std::nullopt);
    undo_state::record r(state);
    // Records the delete function directly with a text argument in place of an integer id. The
    // replay has to throw before it touches the row.
    r.record_op(lib.db, json::value("a1"), &Transfers::delete_transfer);
    EXPECT_THROW(state.execute(r.to_json()), std::exception);
    EXPECT_EQ(rows(), "1:1:-:0");
}

TEST_F(TransfersTest, TransfersWithTheirPhotos) {
    add_row(1, 1, 1);
    add_row(1, 2, std::nullopt);
    exec(lib.db, "UPDATE images SET present = 0 WHERE imageid = 2;");
    dba::shared_transaction t(lib.db);
    Data::Lib::TransfersImages v(lib.db);
    EXPECT_EQ(dba::query_set(v.file_hash), (std::set<std::string>{"h1", "h2"}));
    // A fresh view object for the filtered query. The unfiltered one above returns both hashes, so
    // a photo that is no longer present still belongs to its transfer; the condition narrows the
    // result to h2.
    Data::Lib::TransfersImages absent(lib.db);
    EXPECT_EQ(dba::query_set(absent.file_hash, !absent.present), (std::set<std::string>{"h2"}));
}

} // namespace transfers_test
