// Face list ordering: the quality ranking (tracked faces, rejected faces), the key sorts, the joins and the
// conversions, empty inputs included.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/detection/object_array_manipulation.hpp"

namespace {

namespace oam = object_array_manipulation;

// Checks that face and detection lists are ordered, joined and converted as expected, using small
// hand-made records. The helpers build records and containers from plain vectors, then reduce
// results to names or confidences so that a whole order can be compared in one assertion. Several
// tests read the input again after the call, because copies of a list share their buffer and a
// sort in place would show through to the caller.
Detected_Object detection(float scale, float confidence, float yaw = 0.0f) {
    Detected_Object d;
    d.set_model_name("face-y0-yi60-p0-pi45-r0-ri30.3");
    d.scale_factor = scale, d.confidence = confidence, d.yaw = yaw;
    return d;
}

// The string serves as a label, so a face can be recognised in the output whatever its scores are.
Object face(std::string const& name, Detected_Object const& d) {
    Object o;
    o.detection = d;
    o.string = name;
    return o;
}

// Copies the values into a fixed-size array. An empty vector gives an array of size 0.
template <class T> Array<T> array_of(std::vector<T> const& values) {
    Array<T> a(int(values.size()));
    for (int i = 0; i < a.size(); ++i)
        a[i] = values[i];
    return a;
}

Array_List<Detected_Object> list_of(std::vector<Detected_Object> const& values) {
    Array_List<Detected_Object> list;
    for (auto const& v : values)
        list.append(v);
    return list;
}

std::vector<std::string> names(Array<Object> const& faces) {
    std::vector<std::string> out;
    for (int i = 0; i < faces.size(); ++i)
        out.push_back(faces[i].string);
    return out;
}

std::vector<float> confidences(Array_List<Detected_Object> const& list) {
    std::vector<float> out;
    for (auto const& d : list)
        out.push_back(d.confidence);
    return out;
}

TEST(ObjectArrayManipulation, SortByQualityRanksTrackedFacesOnTheirTrackAndKeepsRejectedOnesLast) {
    // Quality: 0.8 x 2^((4 log2 s - 2) / 4) + 0.2 x confidence for kept faces.
    Object tracked = face("tracked", detection(1.0f, 0.5f)); // own detection is rejected (small, weak)
    tracked.tracked_object.track_id = 4;
    // Assigns just the detection part of the tracked object, so the track id set on the line
    // before survives.
    static_cast<Detected_Object&>(tracked.tracked_object) = detection(8.0f, 2.0f);
    Object untracked = face("untracked", detection(8.0f, 2.0f, 0.0f));
    untracked.tracked_object = tracked.tracked_object;
    // A track id of -1 means there is no track. The strong detection copied in above must then be
    // ignored, even though it is still present.
    untracked.tracked_object.track_id = -1;
    untracked.detection = detection(1.0f, 0.5f); // scored on this: rejected
    // By the formula, large scores about 2.26 + 0.3 = 2.56 and small about 1.13 + 0.3 = 1.43.
    // Turned would reach about 2.86 and beat large, so its place at the end shows that the yaw
    // limit of 45 acts before the ranking.
    std::vector<Object> const faces = {
        face("turned", detection(4.0f, 3.0f, 50.0f)), // rejected by the yaw limit
        untracked,
        face("small", detection(2.0f, 1.5f)),
        tracked,
        face("large", detection(4.0f, 1.5f)),
    };
    Array<Object> const input = array_of(faces);
    std::vector<std::string> const got = names(oam::sort_by_quality(input, 45.0f));
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ((std::vector<std::string>(got.begin(), got.begin() + 3)),
              (std::vector<std::string>{"tracked", "large", "small"}));
    // Rejected faces must fill the last places, but their order among themselves is not part of
    // the contract. Sorting the names keeps the test independent of it.
    std::vector<std::string> rejected(got.begin() + 3, got.end());
    std::sort(rejected.begin(), rejected.end());
    EXPECT_EQ(rejected, (std::vector<std::string>{"turned", "untracked"}));
    EXPECT_EQ(names(input), (std::vector<std::string>{"turned", "untracked", "small", "tracked", "large"}))
        << "the input is left alone";

    // Every face rejected: all come back.
    std::vector<std::string> all = names(oam::sort_by_quality(
        array_of(std::vector<Object>{face("a", detection(1, 0)), face("b", detection(1, 0))}), 45));
    // Both faces are identical apart from their names, so either order is accepted.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"a", "b"}));
}

// Scale factors sort upwards and confidences downwards. The keys are all different, so nothing is
// fixed here about the order of equal ones.
TEST(ObjectArrayManipulation, KeySortsOrderCopies) {
    Array_List<Detected_Object> const input = list_of(
        {detection(2.0f, 0.1f), detection(1.0f, 0.7f), detection(3.0f, 0.4f), detection(1.5f, -1.0f)});
    Array_List<Detected_Object> const by_scale = oam::sort_by_scale_factor(input);
    std::vector<float> scales;
    for (auto const& d : by_scale)
        scales.push_back(d.scale_factor);
    EXPECT_EQ(scales, (std::vector<float>{1.0f, 1.5f, 2.0f, 3.0f}));
    EXPECT_EQ(confidences(oam::sort_by_confidence(input)), (std::vector<float>{0.7f, 0.4f, 0.1f, -1.0f}));
    EXPECT_EQ(confidences(input), (std::vector<float>{0.1f, 0.7f, 0.4f, -1.0f})) << "the input is left alone";
    // Checking the values alone would not reveal a result that still shares storage with the
    // input, so the buffers are compared as well.
    EXPECT_NE(by_scale.buffer(), input.buffer());

    Array<Object> const faces = array_of(std::vector<Object>{
        face("low", detection(1, 0.2f)), face("high", detection(1, 0.9f)), face("mid", detection(1, 0.5f))});
    EXPECT_EQ(names(oam::sort_by_confidence(faces)), (std::vector<std::string>{"high", "mid", "low"}));
}

TEST(ObjectArrayManipulation, JoinsAndConversionsKeepOrder) {
    // Lists 0 and 2 stay empty, which checks that a join passes over gaps at the front and in the
    // middle without losing order.
    Array<Array_List<Detected_Object>> lists(4);
    lists[1] = list_of({detection(1, 1), detection(1, 2)});
    lists[3] = list_of({detection(1, 3)});
    EXPECT_EQ(confidences(oam::concatenate(lists)), (std::vector<float>{1, 2, 3}));

    Array_List<Object> const faces = oam::to_objects(lists[1]);
    ASSERT_EQ(faces.count(), 2);
    EXPECT_EQ(faces[1].detection.confidence, 2.0f);
    // A face made from a detection has no identity yet and keeps the default id of -1.
    EXPECT_EQ(faces[1].id, -1);
    EXPECT_EQ(confidences(oam::to_detected_objects(faces)), (std::vector<float>{1, 2}));

    // The gap is now in the middle, at index 1, for the overload that joins faces.
    Array<Array_List<Object>> face_lists(3);
    face_lists[0] = faces;
    face_lists[2] = oam::to_objects(lists[3]);
    Array_List<Object> const joined = oam::concatenate(face_lists);
    ASSERT_EQ(joined.count(), 3);
    EXPECT_EQ(joined[2].detection.confidence, 3.0f);
}

TEST(ObjectArrayManipulation, EmptyInputsGiveEmptyResults) {
    EXPECT_EQ(oam::sort_by_quality(Array<Object>(), 45).size(), 0);
    EXPECT_EQ(oam::sort_by_confidence(Array<Object>()).size(), 0);
    EXPECT_EQ(oam::sort_by_confidence(Array_List<Detected_Object>()).count(), 0);
    EXPECT_EQ(oam::sort_by_scale_factor(Array_List<Detected_Object>()).count(), 0);
    EXPECT_EQ(oam::concatenate(Array<Array_List<Detected_Object>>()).count(), 0);
    // Two empty lists are a different case from no lists at all, and both must give an empty
    // result.
    EXPECT_EQ(oam::concatenate(Array<Array_List<Object>>(2)).count(), 0);
    EXPECT_EQ(oam::to_objects(Array_List<Detected_Object>()).count(), 0);
    EXPECT_EQ(oam::to_detected_objects(Array_List<Object>()).count(), 0);
}

} // namespace
