/* A plain C caller that makes every kind of record the detection, face and track calls hand out, attaches
 * sources twice, and releases everything once. Run under the address and leak checkers of the test build,
 * it shows that no record leaks and none is released twice. Argument: the generator's model folders. */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vmk_sdk.h"

/* Drives the C interface from start to end: one image is read once and passed to three contexts,
   one detecting directly, one through its queue and one through a queue with tracking. Records
   that the calls hand out are checked, sometimes renamed, and released before the run ends. A
   failed check is counted here and the run goes on, so later calls are still exercised; only a
   wrong argument count, an unreadable scene or a scene without a face ends it early. The exit
   status is taken from the count. */
static int failures = 0;

/* Returns normally after a mismatch, so one wrong code is reported with its message text and the
   calls after it still run. */
static void expect(vmk_error_type got, vmk_error_type expected, const char* what) {
    if (got != expected) {
        fprintf(stderr, "FAIL: %s: expected %d, got %d (%s)\n", what, expected, got, vmk_error_message(got));
        ++failures;
    }
}

/* The generator's square scene (a binary PGM) as an image handle. */
static vmk_image_struct* read_scene(const char* path) {
    /* Binary mode keeps pixel bytes from being translated on platforms whose text mode rewrites
       line ends. */
    FILE* in = fopen(path, "rb");
    char magic[3] = {0};
    int width = 0, height = 0, maximum = 0;
    vmk_raw_image_type raw;
    vmk_image_struct* image = NULL;
    int y;
    /* The null test comes first, so fscanf is never given a null stream. All four fields must be
       filled; %2s writes two characters and a zero, which is exactly the size of magic. */
    if (in == NULL || fscanf(in, "%2s %d %d %d", magic, &width, &height, &maximum) != 4) {
        fprintf(stderr, "FAIL: cannot read %s\n", path);
        ++failures;
        if (in != NULL) {
            fclose(in);
        }
        return NULL;
    }
    /* fscanf stops right after the last digit of the maximum, so the single whitespace byte that
       ends the header is still waiting. Without this read every pixel would shift by one. */
    fgetc(in);
    memset(&raw, 0, sizeof raw);
    vmk_raw_image_create(&raw, width, height, 0);
    for (y = 0; y < height; ++y) {
        /* Rows are packed at width bytes in the file but lie bytes_per_line apart in memory, so
           each row is read to its own start and any padding is stepped over. */
        if (fread(raw.data + y * raw.bytes_per_line, 1, (size_t)width, in) != (size_t)width) {
            ++failures;
        }
    }
    fclose(in);
    /* The handle has to keep its own pixels: raw is released on the next line, while the image
       stays in use until near the end of main. */
    expect(vmk_create_image(raw, &image), 0, "create image");
    vmk_raw_image_free(raw);
    return image;
}

/* Overrides only four of the default settings, so the contexts made in main differ in nothing but
   serial detection and tracking. */
static vmk_context_struct* make_context(int serial, int tracking) {
    vmk_settings_type settings = vmk_get_default_settings();
    vmk_context_struct* context = NULL;
    settings.detection_enabled = 1;
    settings.use_serial_face_detection = serial;
    settings.tracking_enabled = tracking;
    settings.landmarks_enabled = 1;
    expect(vmk_initialize_context(settings, &context), 0, "context");
    return context;
}

int main(int argc, char** argv) {
    char path[4096];
    vmk_image_struct* image;
    vmk_context_struct* serial;
    vmk_context_struct* batch;
    vmk_context_struct* tracking;
    vmk_face_list_type faces;
    vmk_image_results_list_type results;
    vmk_track_list_type tracks;
    vmk_landmark_list_type landmarks;
    vmk_polygon_type polygon;
    vmk_string_type string;
    vmk_raw_image_type thumbnail, crop, back;
    vmk_id_list_type ids;
    vmk_face_struct* face;
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: %s <model folders>\n", argv[0]);
        return 2;
    }
    snprintf(path, sizeof path, "%s/pattern", argv[1]);
    expect(vmk_initialize_sdk(path), 0, "set-up");
    snprintf(path, sizeof path, "%s/scenes/square.pgm", argv[1]);
    image = read_scene(path);
    if (image == NULL) {
        return 1;
    }
    serial = make_context(1, 0);
    batch = make_context(0, 0);
    tracking = make_context(0, 1);

    expect(vmk_detect_faces(serial, image, &faces), 0, "detect faces");
    /* The calls below take the first face of the list, so the run cannot go on without one. */
    if (faces.length < 1) {
        fprintf(stderr, "FAIL: no face found\n");
        return 1;
    }
    /* Attaching twice makes the second call replace a name the list already holds; the leak
       checker would report the first name if it were dropped without release. */
    expect(vmk_add_source_to_face_list(&faces, "first source"), 0, "first source");
    expect(vmk_add_source_to_face_list(&faces, "second source"), 0, "second source");
    /* This pointer still belongs to the list. It is released through vmk_free_face_list further
       down and must not be passed to vmk_free_face as well. */
    face = faces.faces[0];
    expect(vmk_get_face_landmarks(face, &landmarks), 0, "landmarks");
    vmk_free_landmark_list(landmarks);
    expect(vmk_get_face_boundary(face, 1, &polygon), 0, "boundary");
    vmk_free_polygon(polygon);
    expect(vmk_set_face_string(serial, &face, "a name"), 0, "set string");
    expect(vmk_get_face_string(serial, face, &string), 0, "get string");
    vmk_free_string(string);
    expect(vmk_extract_face_thumbnail(serial, image, &face), 0, "thumbnail");
    expect(vmk_get_face_thumbnail(serial, face, &thumbnail), 0, "get thumbnail");
    vmk_raw_image_free(thumbnail);
    expect(vmk_crop_face_from_image(serial, image, face, 40, -1, 0.25f, 1, &crop), 0, "crop");
    vmk_raw_image_free(crop);
    expect(vmk_image_to_raw_image(image, &back), 0, "image to raw image");
    vmk_raw_image_free(back);
    /* A face handed out on its own: a copy from a second detection. */
    {
        vmk_face_list_type more;
        expect(vmk_detect_faces(serial, image, &more), 0, "detect again");
        if (more.length > 0) {
            /* The face changes owner here: its slot is nulled before the list is released, or the
               list and vmk_free_face would both release it. */
            vmk_face_struct* alone = more.faces[0];
            more.faces[0] = NULL; /* the list releases the others */
            vmk_free_face_list(more);
            vmk_free_face(alone);
        } else {
            vmk_free_face_list(more);
        }
    }
    vmk_free_face_list(faces);

    /* Both contexts receive the same image three times, which is where the expected result count
       of 3 comes from. */
    for (i = 0; i < 3; ++i) {
        expect(vmk_add_image_to_detection_queue(batch, image), 0, "queue");
        expect(vmk_add_image_to_detection_queue(tracking, image), 0, "queue with tracking");
    }
    expect(vmk_get_detection_results(batch, &results), 0, "results");
    if (results.length != 3) {
        fprintf(stderr, "FAIL: %d results\n", results.length);
        ++failures;
    }
    for (i = 0; i < results.length; ++i) {
        if (results.results[i].faces != NULL) {
            /* Each entry is itself a face list and is changed in place, so its new name is
               released together with the whole results list. */
            expect(vmk_add_source_to_face_list(&results.results[i], "frame"), 0, "source of a frame");
        }
    }
    vmk_free_image_results_list(results);

    /* The earlier content of faces was released above, so overwriting it loses nothing. */
    expect(vmk_get_latest_frame_results(tracking, &faces, &i), 0, "latest frame");
    vmk_free_face_list(faces);
    expect(vmk_finalize_tracks(tracking), 0, "finalise tracks");
    expect(vmk_get_completed_tracks(tracking, &tracks), 0, "completed tracks");
    expect(vmk_add_source_to_track_list(&tracks, "video one"), 0, "first track source");
    expect(vmk_add_source_to_track_list(&tracks, "video two"), 0, "second track source");
    vmk_free_track_list(tracks);

    expect(vmk_create_id_list(4, &ids), 0, "id list");
    for (i = 0; i < 4; ++i) {
        ids.ids[i] = i;
    }
    vmk_free_id_list(ids);

    vmk_free_image(image);
    expect(vmk_finalize_context(serial), 0, "finalise serial");
    expect(vmk_finalize_context(batch), 0, "finalise batch");
    /* The tracking context is left for tear-down to finalise. */
    expect(vmk_finalize_sdk(), 0, "tear-down");
    printf("%d failure(s)\n", failures);
    /* Any number of failures becomes 1. Returning the count itself could wrap to success where
       only eight bits of the status are kept, for example at 256. */
    return failures == 0 ? 0 : 1;
}
