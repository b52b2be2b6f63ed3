/*
 * Prints a settings object as a multi-line XML comment, so the text can stand inside an XML
 * document without adding an element. The numbers of the coarse-to-fine pass and of the early stop
 * appear only when their flags are on.
 */
#include "core/detection/detection_parameters.hpp"

#include <ostream>

std::ostream& operator<<(std::ostream& os, detection_parameters_t const& p) {
    os << " <!--" << std::endl;
    os << "detection_parameters:" << std::endl;
    os << "  search_region      : " << p.search_region << std::endl;
    os << "  pre_pose_threshold : " << p.pre_pose_threshold << std::endl;
    os << "  user_threshold     : " << p.user_threshold << std::endl;
    os << "  use_arbitation     : " << (p.use_arbitation ? "true" : "false") << std::endl;
    os << "  use c2f            : ";
    if (p.use_c2f)
        os << "true (" << p.c2f_levels << "/" << p.c2f_radius << ")";
    else
        os << "false";
    os << std::endl;
    os << "  use tdsc           : ";
    if (p.use_tdsc)
        os << "true (" << p.tdsc_threshold << "/" << p.tdsc_levels << ")";
    else
        os << "false";
    os << std::endl;
    return os << " -->" << std::endl;
}
