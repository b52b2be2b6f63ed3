#ifndef VMK_SDK_H
#define VMK_SDK_H
/* The face library's exported C interface: plain records and handles shared with its callers. */

#ifdef __cplusplus
extern "C" {
#endif

/* A point in pixels of an image: x to the right, y downwards, origin at the top-left pixel. A size
   travels in the same record, with x the width and y the height. */
typedef struct vmk_coordinate_type {
    float x;
    float y;
} vmk_coordinate_type;

#ifdef __cplusplus
}
#endif

#endif /* VMK_SDK_H */
