/*
 * Builds the run-time pose model from a compiled-in record and prints it. The constructor clones
 * the three pair tables, lets each stored regression block convert itself to indices counted from
 * 0, and then joins every detector's name and version into one string. The stream operator only
 * reads the finished members, walking each table by its own start and end bounds.
 */
#include "core/detection/models/pose_model.hpp"

#include <iomanip>
#include <ostream>

Pose_Model::Pose_Model(Pose_Model_Meta_Data const& record)
    : detector_names(record.detector_names.size()),
      average_overlap_ratio(record.average_overlap_ratio.clone()),
      face_roll_regression(record.face_roll_regression), face_yaw_regression(record.face_yaw_regression),
      landmark_yaw_regression(record.landmark_yaw_regression),
      positional_offsets(record.positional_offsets.clone()), scale_offsets(record.scale_offsets.clone()),
      full_name(record.name + "." + record.version) {
    // The initializer list only sized this array; this loop fills every slot, keeping the record's
    // order because a detector's position is also its row and column in the tables.
    for (int k = 0; k < detector_names.size(); ++k)
        detector_names[k] = record.detector_names[k].name + "." + record.detector_names[k].version;
}

Pose_Model::~Pose_Model() = default;

std::ostream& operator<<(std::ostream& os, Pose_Model const& m) {
    os << m.full_name << ": \n\n";
    for (int k = 0; k < m.detector_names.size(); ++k)
        os << "detector " << k << ": " << m.detector_names[k] << "\n";
    os << "average_overlap_ratio:\n";
    // Both bounds are inclusive, so a table whose end lies below its start prints no rows.
    for (int r = m.average_overlap_ratio.y_start(); r <= m.average_overlap_ratio.y_end(); ++r) {
        // A stream width lasts for one insertion, so it is set again for each element.
        for (int c = m.average_overlap_ratio.x_start(); c <= m.average_overlap_ratio.x_end(); ++c)
            os << std::setw(10) << m.average_overlap_ratio(r, c);
        os << "\n";
    }
    os << "\n";
    os << "face_roll_regression:\n" << m.face_roll_regression << "\n\n";
    os << "face_yaw_regression:\n" << m.face_yaw_regression << "\n\n";
    os << "landmark_yaw_regression:\n" << m.landmark_yaw_regression << "\n";
    os << "positional_offsets:\n";
    for (int r = m.positional_offsets.y_start(); r <= m.positional_offsets.y_end(); ++r) {
        for (int c = m.positional_offsets.x_start(); c <= m.positional_offsets.x_end(); ++c) {
            Point_Generic<float> const& p = m.positional_offsets(r, c);
            os << std::setw(10) << "(" << p.x << ", " << p.y << ")";
        }
        os << "\n";
    }
    os << "\n";
    os << "scale_offsets:\n";
    for (int r = m.scale_offsets.y_start(); r <= m.scale_offsets.y_end(); ++r) {
        for (int c = m.scale_offsets.x_start(); c <= m.scale_offsets.x_end(); ++c)
            os << std::setw(10) << m.scale_offsets(r, c);
        os << "\n";
    }
    return os << "\n";
}
