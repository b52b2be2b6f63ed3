#pragma once

// Whether two sorted sequences have an element in common, walking both once.

#include <set>

namespace stdx {

template <class It1, class It2, class Less>
bool set_overlap(It1 first1, It1 last1, It2 first2, It2 last2, Less less) {
    while (first1 != last1 && first2 != last2) {
        if (less(*first1, *first2))
            ++first1;
        else if (less(*first2, *first1))
            ++first2;
        else
            return true;
    }
    return false;
}

// Two sorted sets, compared with the first set's comparison.
template <class T, class C, class A, class C2, class A2>
bool set_overlap(std::set<T, C, A> const& a, std::set<T, C2, A2> const& b) {
    return set_overlap(a.begin(), a.end(), b.begin(), b.end(), a.key_comp());
}

} // namespace stdx
