#pragma once

// A completed track as the tracker hands it out: its id, its faces in frame order and the pictures of the
// face that it kept. Copies share both lists with the record they were copied from.

#include <cstdint>

#include "core/detection/object.hpp"
#include "core/types/array_list.hpp"
#include "core/types/compressed_image.hpp"

class Visual_Instance {
  public:
    Visual_Instance() = default;
    Visual_Instance(Visual_Instance const&) = default;
    Visual_Instance& operator=(Visual_Instance const&) = default;
    virtual ~Visual_Instance() = default;

    Compressed_Image thumbnail;
    float quality = 0.0f;
    std::int32_t frame_number = -1;
};

class Track {
  public:
    Track() = default;
    Track(Track const&) = default;
    Track& operator=(Track const&) = default;
    virtual ~Track() = default;

    std::int32_t id = -1;
    Array_List<Object> objects;
    Array_List<Visual_Instance> visual_instances;
};
