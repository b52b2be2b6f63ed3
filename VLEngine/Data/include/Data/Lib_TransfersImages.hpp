#pragma once
// Transfers with their photos: "main.transfers" inner-joined with "main.images" on
// transfer_imageid = imageid. A transfer row whose photo record is missing drops out.
//
//     Data::Lib::TransfersImages t(db);
//     dba::query((t.transfer_peerid, t.file_hash), t.transfer_state_ == Transfers::waiting && !t.present);

#include "Data/Lib_Images.hpp"
#include "Data/Lib_Transfers.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

class TransfersImages : public Transfers, public dba::inner_join<Images> {
  public:
    explicit TransfersImages(dba::db_sqlite const& db);
};

} // namespace Data::Lib
