#pragma once
// The album tree as pairs: the album table joined with itself, one row per live album (child side)
// with its live parent (parent side). Root albums appear only as parents. The library upgrade reads
// it; writes go through either side's own members.

#include "Data/Lib_Albums.hpp"
#include "dba/query.hpp"

namespace Data::Lib {

namespace parent_child {
// Two distinct classes, so that the view can hold the album table twice.
class Parent : public Albums {
  public:
    explicit Parent(dba::db_sqlite const& db) : Albums(db) {}
};
class Child : public Albums {
  public:
    explicit Child(dba::db_sqlite const& db) : Albums(db) {}
};
} // namespace parent_child

class AlbumParentChild : public parent_child::Parent, public dba::inner_join<parent_child::Child> {
  public:
    using Parent = parent_child::Parent;
    using Child = parent_child::Child;

    explicit AlbumParentChild(dba::db_sqlite const& db);

    // The parent's "albumid" (both sides have one).
    dba::column<AlbumId, dba::not_null | dba::const_column>& albumid;
};

} // namespace Data::Lib
