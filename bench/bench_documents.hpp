#pragma once

// The documents that the codec benchmarks share, generated from a fixed seed so that every run and
// every benchmark sees the same bytes:
//   mixed    one 1 MB document of nested objects, arrays, strings with escapes and numbers
//   array    one 10 MB array of small objects
//   messages many 200-byte messages, each decoded or encoded on its own

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace bench_documents {

struct rng {
    unsigned long long s = 88172645463325252ULL;
    unsigned next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return static_cast<unsigned>(s);
    }
};

inline std::string word(rng& r, int n) {
    static char const letters[] = "abcdefghijklmnopqrstuvwxyz";
    std::string w;
    for (int i = 0; i < n; ++i)
        w.push_back(letters[r.next() % 26]);
    return w;
}

inline void mixed_value(std::string& out, rng& r, int depth) {
    unsigned const k = r.next() % (depth > 4 ? 6 : 8);
    char buf[64];
    switch (k) {
    case 0:
        out += "null";
        break;
    case 1:
        out += (r.next() & 1) ? "true" : "false";
        break;
    case 2:
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(r.next() % 2000000) - 1000000);
        out += buf;
        break;
    case 3:
        std::snprintf(buf, sizeof buf, "%.6g", (r.next() % 1000000) / 997.0);
        out += buf;
        break;
    case 4:
        out += '"';
        out += word(r, 3 + r.next() % 20);
        out += '"';
        break;
    case 5:
        out += "\"line\\nwith \\\"quotes\\\" and \\u00e9 ";
        out += word(r, 8);
        out += '"';
        break;
    case 6: {
        out += "[";
        int const n = 1 + r.next() % 8;
        for (int i = 0; i < n; ++i) {
            if (i) out += ",";
            mixed_value(out, r, depth + 1);
        }
        out += "]";
        break;
    }
    default: {
        out += "{";
        int const n = 1 + r.next() % 8;
        for (int i = 0; i < n; ++i) {
            if (i) out += ",";
            out += '"';
            out += word(r, 2 + r.next() % 10);
            out += std::to_string(i);
            out += "\":";
            mixed_value(out, r, depth + 1);
        }
        out += "}";
    }
    }
}

inline std::string mixed_doc() {
    rng r;
    std::string out = "[";
    while (out.size() < 1000000) {
        if (out.size() > 1) out += ",";
        mixed_value(out, r, 0);
    }
    return out + "]";
}

inline std::string small_object(rng& r, int i) {
    char buf[256];
    std::snprintf(
        buf, sizeof buf,
        "{\"id\":%d,\"name\":\"%s\",\"active\":%s,\"score\":%.3f,\"tags\":[\"%s\",\"%s\"],\"parent\":null}",
        i, word(r, 10).c_str(), (r.next() & 1) ? "true" : "false", (r.next() % 100000) / 7.0,
        word(r, 4).c_str(), word(r, 6).c_str());
    return buf;
}

inline std::string array_doc() {
    rng r;
    std::string out = "[";
    for (int i = 0; out.size() < 10000000; ++i) {
        if (i) out += ",";
        out += small_object(r, i);
    }
    return out + "]";
}

inline std::vector<std::string> messages() {
    rng r;
    std::vector<std::string> v;
    for (int i = 0; i < 5000; ++i) {
        std::string m = "{\"type\":1,\"id\":" + std::to_string(i) + ",\"method\":\"" + word(r, 12) +
                        "\",\"args\":{\"path\":\"/photos/" + word(r, 20) +
                        ".jpg\",\"album\":" + std::to_string(r.next() % 10000) + ",\"tags\":[\"" +
                        word(r, 6) + "\",\"" + word(r, 7) + "\"],\"rating\":" + std::to_string(r.next() % 5) +
                        ".5,\"flag\":true,\"note\":\"" + word(r, 40) + "\"}}";
        v.push_back(m);
    }
    return v;
}

// The documents as JSON texts (one text for mixed and array, 5000 for messages); 0 mixed, 1 array,
// 2 messages. Each is built on first use.
inline std::vector<std::string> const& docs(int which) {
    if (which == 0) {
        static std::vector<std::string> const mixed{mixed_doc()};
        return mixed;
    }
    if (which == 1) {
        static std::vector<std::string> const array{array_doc()};
        return array;
    }
    static std::vector<std::string> const msgs = messages();
    return msgs;
}

inline std::size_t total_bytes(std::vector<std::string> const& d) {
    std::size_t n = 0;
    for (auto const& s : d)
        n += s.size();
    return n;
}

// Labels of the documents, by number.
inline char const* const doc_names[] = {"mixed 1MB", "array 10MB", "messages 200B"};

} // namespace bench_documents
