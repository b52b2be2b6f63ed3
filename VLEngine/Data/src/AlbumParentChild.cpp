/*
 * Pairs each parent album with its children by matching album_parentid to the parent's albumid.
 */
#include "Data/AlbumParentChild.hpp"

namespace Data::Lib {

AlbumParentChild::AlbumParentChild(dba::db_sqlite const& db)
    : Parent(db), dba::inner_join<Child>(db), albumid(Parent::albumid) {
    Child::ON(Parent::albumid == Child::album_parentid);
}

} // namespace Data::Lib
