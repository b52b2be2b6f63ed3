#pragma once
// The detection of one photo, as the detection workers run it, and its two helpers. Used by the
// workers and by the tests, which drive one photo at a time.

#include <functional>

#include <boost/weak_ptr.hpp>

#include "Data/Ids.hpp"
#include "dba/db_sqlite.hpp"
#include "vmk/context.hpp"
#include "json/value.hpp"

struct _IplImage;
typedef struct _IplImage IplImage;
struct CvSize;

namespace Logic::face_detection {

// The photo's turn as a list of at most one {"rotate": 90|180|270}, from the first "rotate" entry of its
// manipulations (rounded to a quarter turn); empty when it does not turn the photo.
json::array rotation_manipulations(json::array const& manipulations);

// A face library context with the detection settings of the workers. Throws vmk::error.
vmk::context_type make_detection_context();

// Finds the faces of the processed (turned) photo and stores them, with the photo's processed mark 2,
// in one unique transaction on the connection. False when nothing was stored because the connection is
// gone or the photo's turn changed meanwhile; any failure throws and stores nothing.
bool do_face_detection(Data::Lib::ImageId const& id, boost::shared_ptr<IplImage const> const& photo,
                       CvSize const& unedited_size, json::array const& rotation,
                       boost::weak_ptr<dba::db_sqlite::connection> const& db,
                       vmk::context_type const& context);

// Called by do_face_detection after the faces are found and before the database is opened. Empty by
// default; tests hold a photo there.
void set_detection_hook(std::function<void(Data::Lib::ImageId const&)> hook);

} // namespace Logic::face_detection
