/*
 * Writes an item as one line of text: the name of its type, then its path in single quotes, or the
 * old and the new path for a renamed file or folder.
 */
#include "fsmon/item.hpp"

#include "fsmon/quoted.hpp"

#include <ostream>

namespace fsmon {

std::ostream& operator<<(std::ostream& out, item const& i) {
    switch (i.type) {
    case item::NO_CHANGE:
        return out << "NO_CHANGE";
    case item::CREATE_FILE:
        return out << "CREATE_FILE '" << quoted(i.path) << "'";
    case item::MODIFY_FILE:
        return out << "MODIFY_FILE '" << quoted(i.path) << "'";
    case item::REMOVE_FILE:
        return out << "REMOVE_FILE '" << quoted(i.path) << "'";
    case item::RENAME_FILE:
        return out << "RENAME_FILE '" << quoted(i.old_path) << "' -> '" << quoted(i.path) << "'";
    case item::CREATE_DIR:
        return out << "CREATE_DIR '" << quoted(i.path) << "'";
    case item::RENAME_DIR:
        return out << "RENAME_DIR '" << quoted(i.old_path) << "' -> '" << quoted(i.path) << "'";
    case item::REMOVE_DIR:
        return out << "REMOVE_DIR '" << quoted(i.path) << "'";
    case item::REMOVE_ROOT:
        return out << "REMOVE_ROOT";
    case item::RENAME_ROOT:
        return out << "RENAME_ROOT -> ??";
    }
    // Reached only by a value outside the cases above. Without a default label, compilers can warn
    // about an enumerator that has no case.
    return out << "UNKNOWN";
}

} // namespace fsmon
