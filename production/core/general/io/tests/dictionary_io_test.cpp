// The "DATA" form: the byte examples, cross-checks against the independent Python reader, writer and
// key-table model (tools/visimark/data_form.py), cut and crafted data, a mutation loop, and the path
// writer's replacement of an existing file.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/general/exception.hpp"
#include "core/general/io/dictionary_io.hpp"
#include "core/general/io/legacy_io.hpp"
#include "core/general/io/memory_io.hpp"

namespace dictionary_io_test_cases {

namespace {

namespace fs = std::filesystem;

struct temp_dir {
    fs::path path;
    temp_dir() {
        // mkdtemp writes the chosen name over the X characters, so the string has to be a
        // modifiable local and not a temporary constant.
        std::string t = (fs::temp_directory_path() / "vmk_data_XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    // The directory goes with everything in it, so paths made with operator/ are of no use once
    // the object has ended.
    ~temp_dir() { fs::remove_all(path); }
    std::string operator/(std::string const& name) const { return (path / name).string(); }
};

// Start of a shell command; the tests append "print", "script" or "fixtures" and the arguments.
std::string const tool = std::string("/usr/bin/python3 ") + VL_SOURCE_DIR + "/tools/visimark/data_form.py";

// Runs a shell command and returns its standard output. A pipe opened for reading can't also feed
// the command, so the input goes through a temporary file and a redirect. With empty input there
// is no redirect, and a failing exit status is reported as a test failure while the output is
// still returned.
std::string run(std::string const& command, std::string const& input = "") {
    std::string cmd = command;
    std::string input_file;
    if (!input.empty()) {
        char name[] = "/tmp/vmk_script_XXXXXX";
        int fd = ::mkstemp(name);
        EXPECT_EQ(::write(fd, input.data(), input.size()), ssize_t(input.size()));
        ::close(fd);
        input_file = name;
        cmd += " < " + input_file;
    }
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char buffer[4096];
    std::size_t n;
    // The output is drained before pclose(), because a command that fills the pipe would otherwise
    // block while pclose() waits for it to end. Appending by count keeps zero bytes.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << cmd;
    if (!input_file.empty()) ::unlink(input_file.c_str());
    return out;
}

std::string bytes_of(Data_Dictionary const& d) {
    // The writer made with true frees its buffer itself, so the bytes are copied into a string of
    // explicit length before it goes out of scope.
    Memory_Writer w(true);
    write_dictionary(d, w);
    return std::string(reinterpret_cast<char const*>(w.buffer()), w.size());
}

std::string hex(std::string const& bytes) {
    static char const digits[] = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned: a negative char shifted right would index before the digit
    // table. 0xff gives 15 and 15, hence "ff".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(std::string const& text) {
    std::string out;
    // Takes two digits at a time, and a single digit left at the end is ignored. Writing the test
    // as i + 1 < size also keeps empty text from wrapping below zero.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// Reads through stream buffer iterators, which don't skip white space, so the content comes back
// byte for byte. A file that can't be opened gives an empty string.
std::string file_content(std::string const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void save(std::string const& path, std::string const& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are in the file when
    // the caller opens it next.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string printed(Data_Dictionary const& d) {
    std::ostringstream os;
    os << d;
    return os.str();
}

// The printed form with the entries of every dictionary sorted by key: equal for equal content.
std::string canonical(Data_Dictionary const& d) {
    // Iteration follows the bucket order, which depends on how the dictionary was filled. Each
    // entry is therefore rendered to its own string first and the strings are sorted before they
    // are joined.
    std::vector<std::string> entries;
    for (auto const& b : d) {
        std::ostringstream os;
        os << b.key << "=";
        // Nested dictionaries can't go through the normal printing, which would show their own
        // bucket order, so they are fetched and brought into sorted form recursively.
        if (b.value.type == Data_Dictionary::DICTIONARY) {
            Data_Dictionary nested;
            d.get(b.key, nested);
            os << "{" << canonical(nested) << "}";
        } else if (b.value.type == Data_Dictionary::DICTIONARY_ARRAY) {
            // The order of the elements in an array is part of the content and is kept; only the
            // entries inside each element are sorted.
            Array<Data_Dictionary> list;
            d.get(b.key, list);
            os << "[";
            for (auto const& element : list)
                os << "{" << canonical(element) << "}";
            os << "]";
        } else {
            os << b.value;
        }
        entries.push_back(os.str());
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (auto const& e : entries)
        out += e + ";";
    return out;
}

// A code of 0 stands for a call that ended without an Exception.
struct error_seen {
    int code = 0;
    std::string what;
};

// Other exception types are not caught, so a failed allocation, for example, ends the test instead
// of passing for an error of the reader.
error_seen raised(std::function<void()> const& f) {
    try {
        f();
    } catch (Exception const& e) {
        return {e.code(), e.what()};
    }
    return {};
}

// Starts from an empty dictionary and lets the reader's exceptions through, so callers that expect
// an error wrap it in raised().
Data_Dictionary from_bytes(std::string const& bytes) {
    Data_Dictionary d;
    Memory_Reader r(bytes.data(), int(bytes.size()));
    read_dictionary(d, r);
    return d;
}

// Callers name T explicitly, since it can't be deduced from a braced list.
template <class T> Array<T> array_of(std::vector<T> const& v) {
    Array<T> a(int(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i)
        a[int(i)] = v[i];
    return a;
}

// A tree with every type, nesting, empty arrays and zero bytes inside strings.
Data_Dictionary every_type() {
    Data_Dictionary d;
    d.set("byte", static_cast<unsigned char>(255));
    d.set("int", -123456);
    d.set("float", 3.25f);
    // The length 5 is given because the literal holds a zero byte; without it the string would end
    // after "a".
    d.set("string", std::string("a\0b\"c", 5));
    d.set("empty string", std::string());
    d.set("bytes", array_of<unsigned char>({0, 1, 127, 128, 255}));
    // The smallest int is written as -2147483647 - 1 because 2147483648 does not fit in an int
    // before the minus sign applies.
    d.set("ints", array_of<int>({-1, 0, 1, 2147483647, -2147483647 - 1, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    d.set("floats", array_of<float>({0.5f, -1e-7f, 12345.678f}));
    d.set("no floats", Array<float>(0));
    Data_Dictionary inner;
    inner.set("x", 1.5f);
    Data_Dictionary deeper;
    deeper.set("leaf", std::string("deep"));
    inner.set("deeper", deeper);
    d.set("inner", inner);
    // Element 1 is never filled, so the tree also covers an empty dictionary between two filled
    // ones.
    Array<Data_Dictionary> list(3);
    list[0].set("confidence", 0.75f);
    list[0].set("model_name", std::string("face-yn90"));
    list[2].set("nested list", Array<Data_Dictionary>(0));
    d.set("list", list);
    d.set("empty list", Array<Data_Dictionary>(0));
    return d;
}

TEST(DataForm, TheExamplesBothWays) {
    // The 21 bytes are the tag "DATA", the entry count 1, the key length 1, the key byte 78 ('x'),
    // the type code 2 for INT and the value 5. Each number takes four bytes, lowest byte first.
    std::string const example = unhex("444154410100000001000000780200000005000000");
    std::string const empty = unhex("4441544100000000");
    Data_Dictionary x;
    x.set("x", 5);
    EXPECT_EQ(hex(bytes_of(x)), hex(example));
    EXPECT_EQ(hex(bytes_of(Data_Dictionary())), hex(empty));

    Data_Dictionary read_x = from_bytes(example);
    int v = 0;
    read_x.get("x", v);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(read_x.count(), 1);

    Data_Dictionary target;
    target.set("kept", 1);
    Memory_Reader r(empty.data(), int(empty.size()));
    // read_dictionary() adds to its target and does not clear it, unlike read() from a path. The 8
    // bytes consumed are the tag and the count.
    read_dictionary(target, r);
    EXPECT_EQ(target.count(), 1) << "reading an empty block leaves the target unchanged";
    EXPECT_EQ(r.position(), 8);
}

TEST(DataForm, FilesTheLibraryWritesReadInPythonToTheSameTree) {
    temp_dir dir;
    std::vector<Data_Dictionary> trees;
    trees.push_back(Data_Dictionary());
    trees.push_back(every_type());
    Data_Dictionary many;
    // 7919 shares no factor with 1000, so the 300 keys are all different while their numbers come
    // in scattered order: 0, 919, 838 and so on.
    for (int i = 0; i < 300; ++i)
        many.set("key " + std::to_string(i * 7919 % 1000), i % 2 ? i : -i);
    trees.push_back(many);
    std::vector<Data_Dictionary> chain(10);
    // Built from the deepest level upwards, so that each dictionary is complete when it is stored
    // in its parent. The result is nested ten levels deep.
    for (int i = 9; i >= 0; --i) {
        chain[i].set("depth", i);
        if (i < 9) chain[i].set("child", chain[i + 1]);
    }
    trees.push_back(chain[0]);

    for (std::size_t i = 0; i < trees.size(); ++i) {
        std::string const path = dir / ("tree" + std::to_string(i) + ".data");
        trees[i].write(path);
        // The texts are compared exactly, and printed() follows the bucket order, so the entries
        // have to come out of the Python tool in the same order and not only with the same
        // content.
        EXPECT_EQ(run(tool + " print " + path), printed(trees[i])) << "tree " << i;

        // Read back, the entries take the file's order: the content is the same, the order may differ.
        Data_Dictionary back;
        back.read(path);
        EXPECT_EQ(canonical(back), canonical(trees[i])) << "tree " << i << " read back";
        std::string const again = dir / ("again" + std::to_string(i) + ".data");
        back.write(again);
        // The second file is compared with the dictionary it was written from, since its order may
        // no longer be that of the original tree.
        EXPECT_EQ(run(tool + " print " + again), printed(back)) << "tree " << i << " rewritten";
    }
}

TEST(DataForm, BytesFollowTheKeyTableModel) {
    // The fixed seed repeats the same operations on every run, so a reported round can be run
    // again.
    std::mt19937 rng(122);
    std::string scripts;
    std::vector<std::string> ours;
    for (int round = 0; round < 12; ++round) {
        Data_Dictionary d;
        // Rounds grow from 20 to 460 operations, which takes the table through several sizes.
        int const operations = 20 + round * 40;
        std::vector<std::string> used;
        for (int op = 0; op < operations; ++op) {
            bool const removing = !used.empty() && rng() % 4 == 0;
            std::string key;
            if (removing || (!used.empty() && rng() % 3 == 0)) {
                // Keys are never taken out of the used list, so this can pick one that was already
                // removed. That covers removing an absent key and setting a removed one again.
                key = used[rng() % used.size()];
            } else {
                // Lengths run from 0 to 11 and bytes from 1 to 255. The empty key occurs, and so
                // do bytes above 127, which count as negative in the key hashes.
                int const length = int(rng() % 12);
                for (int i = 0; i < length; ++i)
                    key += static_cast<char>(1 + rng() % 255);
                used.push_back(key);
            }
            if (removing) {
                d.remove(key);
                // The "k:" in front keeps the key field present in the script line when the key is
                // empty and its hex form has no digits.
                scripts += "remove k:" + hex(key) + "\n";
            } else if (rng() % 2) {
                int const v = int(rng() % 100000) - 50000;
                d.set(key, v);
                scripts += "set k:" + hex(key) + " INT " + std::to_string(v) + "\n";
            } else {
                std::string value(rng() % 5, 'v');
                d.set(key, value);
                scripts += "set k:" + hex(key) + " STRING " + hex(value) + "\n";
            }
        }
        // "end" closes a round, and the tool answers with one line of hex for it. All rounds thus
        // go through a single run of the interpreter.
        scripts += "end\n";
        ours.push_back(hex(bytes_of(d)));
    }
    std::istringstream expected(run(tool + " script", scripts));
    for (std::size_t round = 0; round < ours.size(); ++round) {
        std::string line;
        // If the tool prints too few lines, the line stays empty and the comparison fails, because
        // even an empty dictionary has 8 bytes.
        std::getline(expected, line);
        EXPECT_EQ(ours[round], line) << "round " << round << " with " << 20 + round * 40 << " operations";
    }
}

TEST(DataForm, FilesPythonWritesReadAsTheFormSays) {
    temp_dir dir;
    run(tool + " fixtures " + dir.path.string());
    int v = 0;

    Data_Dictionary repeated;
    repeated.read(dir / "repeated_keys.data");
    // A key that occurs more than once in a file ends up as one entry, here with the value 2.
    EXPECT_EQ(repeated.count(), 1);
    repeated.get("k", v);
    EXPECT_EQ(v, 2);

    Data_Dictionary unknown;
    unknown.read(dir / "unknown_types.data");
    // Only "c" becomes an entry, and the file as a whole still reads without an error.
    EXPECT_EQ(unknown.count(), 1);
    unknown.get("c", v);
    EXPECT_EQ(v, 7);

    Data_Dictionary reversed;
    error_seen const e = raised([&] { reversed.read(dir / "reversed_tag.data"); });
    EXPECT_EQ(e.code, ERR_IO_ERROR);
    EXPECT_NE(e.what.find("in function read_dictionary()"), std::string::npos) << e.what;

    Data_Dictionary zeros;
    zeros.read(dir / "zero_bytes.data");
    zeros.get("ab", v);
    EXPECT_EQ(v, 3);
    std::string s;
    zeros.get("s", s);
    // Both strings hold zero bytes, so the expected one needs its length of 4; as a plain literal
    // it would be just "x".
    EXPECT_EQ(s, std::string("x\0y\0", 4));

    Data_Dictionary empty_array;
    empty_array.read(dir / "empty_array.data");
    Array<Data_Dictionary> list;
    empty_array.get("list", list);
    EXPECT_EQ(list.size(), 0);

    EXPECT_EQ(hex(file_content(dir / "example.data")), "444154410100000001000000780200000005000000");
    Data_Dictionary replaced;
    replaced.set("old", 1);
    // The entry set just before has to disappear although the file adds nothing, which shows that
    // the clearing does not depend on the file's content.
    replaced.read(dir / "empty.data");
    EXPECT_EQ(replaced.count(), 0) << "read from a path clears first";

    error_seen const missing = raised([&] { replaced.read(dir / "missing.data"); });
    EXPECT_EQ(missing.code, ERR_READ_ERROR);
    EXPECT_EQ(replaced.count(), 0);
}

TEST(DataForm, TypeCodeZero) {
    std::string const bytes = unhex("44415441010000000100000078"
                                    "00000000");
    // The data ends right after the type code. ERR_UNIMPLEMENTED therefore shows that the code is
    // judged before any value is read; reading first would give ERR_READ_ERROR.
    error_seen const e = raised([&] { from_bytes(bytes); });
    EXPECT_EQ(e.code, ERR_UNIMPLEMENTED);
    EXPECT_NE(e.what.find("in function read_dictionary()"), std::string::npos) << e.what;
}

// The byte offsets at which each top-level entry of d ends, in order.
std::vector<std::size_t> entry_ends(Data_Dictionary const& d) {
    std::vector<std::size_t> ends;
    // The first entry begins after the 4-byte tag and the 4-byte count.
    std::size_t offset = 8;
    for (auto const& b : d) {
        // A one-entry dictionary with a copy of the value gives the entry's size.
        Data_Dictionary holder;
        holder.deep_copy_from(d);
        // The loop runs over d while the removals happen in the copy, so the table being iterated
        // does not change.
        for (auto const& other : d)
            if (other.key != b.key) holder.remove(other.key);
        // Writing the single remaining entry measures it without repeating the size rules of each
        // type here; the 8 bytes of its own header are taken off again.
        offset += bytes_of(holder).size() - 8;
        ends.push_back(offset);
    }
    return ends;
}

TEST(DataForm, DataCutAtEveryByteFailsWithTheStreamsError) {
    temp_dir dir;
    Data_Dictionary const tree = every_type();
    std::string const bytes = bytes_of(tree);
    std::vector<std::size_t> const ends = entry_ends(tree);
    ASSERT_EQ(ends.back(), bytes.size());
    std::string const path = dir / "cut.data";
    // The full length is left out, because that data would read without an error.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        int complete = 0;
        // An entry that ends exactly at the cut still counts as complete. A nested dictionary that
        // is cut makes its whole top-level entry incomplete.
        for (std::size_t end : ends)
            complete += end <= cut;

        save(path, bytes.substr(0, cut));
        Data_Dictionary from_file;
        IO::File_Reader file(path.c_str());
        error_seen const f = raised([&] { read_dictionary(from_file, file); });
        ASSERT_EQ(f.code, ERR_READ_ERROR) << "file cut at " << cut << ": " << f.what;
        ASSERT_TRUE(f.what.ends_with(": error reading from file")) << f.what;
        // Entries read before the failure stay in the target, and the one that was cut must not
        // appear in part.
        ASSERT_EQ(from_file.count(), complete) << "file cut at " << cut;

        // Kept in a named string so that the bytes outlive the reader, which is given only a
        // pointer and a length.
        std::string const prefix = bytes.substr(0, cut);
        Data_Dictionary from_memory;
        Memory_Reader memory(prefix.data(), int(prefix.size()));
        error_seen const m = raised([&] { read_dictionary(from_memory, memory); });
        ASSERT_EQ(m.code, ERR_READ_ERROR) << "memory cut at " << cut << ": " << m.what;
        ASSERT_EQ(from_memory.count(), complete) << "memory cut at " << cut;
    }
}

// Takes the four bytes as the machine stores them, which is lowest byte first on a little-endian
// one: le(5) is 05 00 00 00.
std::string le(std::int32_t v) {
    return std::string(reinterpret_cast<char const*>(&v), 4);
}

// The count is passed separately and not worked out from the entries, so a header can announce
// more than what follows.
std::string block(int count, std::string const& entries) {
    return "DATA" + le(count) + entries;
}
// Ends after the type code. The caller appends the value, or a length with nothing behind it:
// entry("s", 4) + le(-1) is a string of length -1.
std::string entry(std::string const& key, int type) {
    return le(int(key.size())) + key + le(type);
}

struct crafted_case {
    std::string what;
    std::string bytes;
    int code;
};

// Two kinds of failure are kept apart: a negative length or too deep nesting is ERR_IO_ERROR,
// while a length that is possible but larger than the data left is ERR_READ_ERROR.
std::vector<crafted_case> crafted_cases() {
    std::vector<crafted_case> cases = {
        {"negative key length", block(1, le(-5)), ERR_IO_ERROR},
        {"negative string length", block(1, entry("s", 4) + le(-1)), ERR_IO_ERROR},
        {"negative int array count", block(1, entry("a", 6) + le(-7)), ERR_IO_ERROR},
        {"negative dictionary array count", block(1, entry("l", 9) + le(-1)), ERR_IO_ERROR},
        {"huge key length", block(1, le(0x7fffffff) + "abc"), ERR_READ_ERROR},
        {"huge string", block(1, entry("s", 4) + le(0x7fffffff) + "abc"), ERR_READ_ERROR},
        {"huge byte array", block(1, entry("b", 5) + le(0x7fffffff)), ERR_READ_ERROR},
        {"a billion dictionaries", block(1, entry("l", 9) + le(1000000000) + block(0, "")), ERR_READ_ERROR},
    };
    std::string floats = block(1, entry("f", 7) + le(0x7fffffff));
    // The header and the count take 21 bytes, and zeros fill up to 40. The announced floats would
    // need 2147483647 x 4 bytes, about 8 GiB, a product that also overflows a 32-bit integer.
    floats.resize(40, '\0');
    cases.push_back({"40 bytes announcing 2^31 - 1 floats", floats, ERR_READ_ERROR});
    std::string nested;
    for (int i = 0; i < 100000; ++i)
        nested += block(1, entry("d", 8));
    // The innermost block is a proper empty dictionary, so the data is complete and the error can
    // come only from the depth. Each level takes 17 bytes, about 1.7 MB in all.
    nested += block(0, "");
    cases.push_back({"100000 nested dictionaries", nested, ERR_IO_ERROR});
    std::string nested_lists;
    // Here the innermost block is left out. The expected ERR_IO_ERROR therefore also shows that
    // the depth is refused before the reader gets to the end of the data.
    for (int i = 0; i < 100000; ++i)
        nested_lists += block(1, entry("l", 9) + le(1));
    cases.push_back({"100000 nested dictionary arrays", nested_lists, ERR_IO_ERROR});
    return cases;
}

// Run by CraftedHeadersFailAtOnce in a child process with an allocation limit, so that an allocation made
// before a length is checked fails the case.
TEST(DataForm, CraftedHeadersChild) {
    // The limit set below lasts as long as the process, so in a normal run this case is skipped to
    // leave the other tests alone.
    if (!std::getenv("VMK_CRAFTED_CHILD"))
        GTEST_SKIP() << "runs only as the child of CraftedHeadersFailAtOnce";
#if !defined(__SANITIZE_ADDRESS__)
    // Limits the address space to 2 GiB. AddressSanitizer reserves far more than that for itself,
    // so such builds skip this and rely on the allocation limit in ASAN_OPTIONS.
    rlimit limit{std::size_t(1) << 31, std::size_t(1) << 31};
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limit), 0);
#endif
    temp_dir dir;
    for (auto const& c : crafted_cases()) {
        Data_Dictionary from_memory;
        Memory_Reader memory(c.bytes.data(), int(c.bytes.size()));
        error_seen const m = raised([&] { read_dictionary(from_memory, memory); });
        EXPECT_EQ(m.code, c.code) << c.what << " (memory): " << m.what;

        std::string const path = dir / "crafted.data";
        save(path, c.bytes);
        Data_Dictionary from_file;
        IO::File_Reader file(path.c_str());
        error_seen const f = raised([&] { read_dictionary(from_file, file); });
        EXPECT_EQ(f.code, c.code) << c.what << " (file): " << f.what;
    }

    // A legacy float matrix announcing 2^15 x 2^15 samples in 20 bytes.
    std::string const matrix = le(0) + le(0) + le(32767) + le(32767) + le(0);
    Memory_Reader memory(matrix.data(), int(matrix.size()));
    // 32767 x 32767 floats take 4294705156 bytes, about twice the address space allowed above, so
    // the size has to be checked against the data left before memory is requested.
    EXPECT_EQ(raised([&] { legacy_io::read_float_matrix(memory); }).code, ERR_READ_ERROR);
}

TEST(DataForm, CraftedHeadersFailAtOnce) {
    // The child is this same binary, found through its link in /proc, so it works from any working
    // directory.
    std::string const self = fs::read_symlink("/proc/self/exe").string();
    std::string asan = "max_allocation_size_mb=64:detect_leaks=0";
    // Options from the environment come first and these last, because AddressSanitizer lets a
    // later setting override an earlier one.
    if (char const* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    // The child runs the one case whatever shard of the binary this run is.
    std::string const cmd = "env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX VMK_CRAFTED_CHILD=1 ASAN_OPTIONS='" + asan + "' " + self +
                            " --gtest_filter=DataForm.CraftedHeadersChild 2>&1";
    std::string out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    int const status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << out;
    // An exit status of 0 is not enough: it is also what a skipped case or a filter that matches
    // nothing gives. The text shows that the one case really ran and passed.
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(DataForm, MutatedDataEndsInADictionaryOrAnError) {
    Data_Dictionary small = every_type();
    // Leaves out the longest array to shorten the fixture; the loops over every cut and every
    // offset grow with its length.
    small.remove("ints");
    std::vector<std::string> const fixtures = {bytes_of(small), bytes_of(Data_Dictionary()),
                                               unhex("444154410100000001000000780200000005000000")};
    std::mt19937 rng(37);
    int cases = 0;
    // An Exception is an accepted end, but another exception type escapes and fails the test.
    // Printing and writing the result afterwards reaches the entries that were kept when the
    // reading stopped halfway.
    auto attempt = [&](std::string const& bytes) {
        ++cases;
        Data_Dictionary d;
        Memory_Reader r(bytes.data(), int(bytes.size()));
        try {
            read_dictionary(d, r);
        } catch (Exception const&) {
        }
        // Whatever was read is a usable dictionary.
        (void)printed(d);
        (void)bytes_of(d);
    };
    for (std::string const& fixture : fixtures) {
        for (std::size_t cut = 0; cut < fixture.size(); ++cut)
            attempt(fixture.substr(0, cut));
        for (int flip = 0; flip < 1500; ++flip) {
            std::string m = fixture;
            // Flips one to three bits at random places, so a mutant usually still looks like the
            // fixture and gets past the tag check.
            int const flips = 1 + int(rng() % 3);
            for (int i = 0; i < flips; ++i)
                m[rng() % m.size()] ^= static_cast<char>(1 << (rng() % 8));
            attempt(m);
        }
        // Values at the edges of a length or count. 0x40000000 times 4 bytes is 2^32, which wraps
        // to 0 in 32 bits and would slip past a check made after the multiplication.
        std::int32_t const extremes[] = {-1, INT32_MIN, INT32_MAX, 0x40000000, 0x10000, 0};
        // Every offset is tried and not just multiples of 4, since keys and strings of any length
        // shift the fields that follow. The same reason calls for memcpy below.
        for (std::size_t at = 0; at + 4 <= fixture.size(); ++at)
            for (std::int32_t x : extremes) {
                std::string m = fixture;
                std::memcpy(m.data() + at, &x, 4);
                attempt(m);
            }
    }
    // The bit flips alone make 3 x 1500 = 4500 cases, so a lower number means that a loop was cut
    // short.
    EXPECT_GT(cases, 4000);
}

TEST(DataForm, WriteToAPathKeepsTheOldFileWhenTheWriteFails) {
    temp_dir dir;
    std::string const path = dir / "gallery.data";
    Data_Dictionary old;
    old.set("faces", 12);
    old.write(path);
    std::string const before = file_content(path);

    Data_Dictionary big;
    // 2^20 floats take 4 MiB, far above the 65536 bytes that the child may write to a file.
    big.set("features", Array<float>(1 << 20));
    // The size limit is set in a child process, because it would otherwise stay in force for the
    // rest of this run.
    pid_t const child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal kills a process that exceeds the file size limit. Ignored, it
        // lets the write fail with an error that the library can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{65536, 65536};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The child leaves through _exit() on every path. A normal return would run the destructor
        // of its copy of dir and delete the directory that the parent still checks.
        try {
            big.write(path);
        } catch (Exception const& e) {
            ::_exit(e.code() == ERR_WRITE_ERROR ? 0 : 1);
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another error, 2: no error";
    EXPECT_EQ(file_content(path), before);
    std::vector<std::string> names;
    for (auto const& e : fs::directory_iterator(dir.path))
        names.push_back(e.path().filename().string());
    // A leftover partial or temporary file would show up here as a second name.
    EXPECT_EQ(names, std::vector<std::string>{"gallery.data"});

    // The parent has no limit, so the same write now succeeds and replaces the old file.
    big.write(path);
    Data_Dictionary back;
    back.read(path);
    Array<float> features;
    back.get("features", features);
    EXPECT_EQ(features.size(), 1 << 20);

    error_seen const e = raised([&] { old.write(dir / "missing/folder.data"); });
    EXPECT_EQ(e.code, ERR_FILE_NOT_FOUND);
    EXPECT_TRUE(e.what.ends_with(": could not open file for writing: " + (dir / "missing/folder.data")))
        << e.what;
}

} // namespace

} // namespace dictionary_io_test_cases
