#pragma once

// The catalogue's entries are static objects of the catalogue unit (detection_model_meta_data.cpp). A
// static library member that nothing references is left out of a program, and with it every entry: units
// that serve catalogue records from elsewhere call this function, which lives in the catalogue unit.
namespace detection_catalogue_detail {
void keep_catalogue_linked();
} // namespace detection_catalogue_detail
