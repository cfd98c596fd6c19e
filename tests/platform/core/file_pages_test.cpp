// SPDX-License-Identifier: GPL-3.0-or-later
// Paging out a file's read-only mappings: what the program does with its
// script engine's code at rest. Only clean file pages may go; a mapping
// with written pages of its own must keep them.

#include "platform/core/file_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using varnelo::platform::releaseFilePagesAt;

namespace {

constexpr std::size_t kFileBytes = 64 * 4096;

// Resident KiB of the mapping that starts at `start`, from smaps.
std::size_t residentKiB(const void* start) {
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%lx-", reinterpret_cast<unsigned long>(start));
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        if (line.rfind(prefix, 0) == 0) {
            inside = true;
        } else if (inside && line.rfind("Rss:", 0) == 0) {
            return std::stoul(line.substr(4));
        }
    }
    ADD_FAILURE() << "no mapping starts at " << prefix;
    return 0;
}

// A file on a disk in the build tree (tmpfs pages cannot be paged out
// without swap), written and flushed so its pages are clean.
class FilePages : public ::testing::Test {
  protected:
    void SetUp() override {
        struct statfs fs {};
        ASSERT_EQ(statfs(".", &fs), 0);
        if (fs.f_type == TMPFS_MAGIC) GTEST_SKIP() << "the working folder is on tmpfs";
        path_ = "file_pages_test." + std::to_string(getpid());
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd_, 0);
        std::vector<char> bytes(kFileBytes);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 1);
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(fsync(fd_), 0);
    }
    void TearDown() override {
        for (auto [at, size] : maps_) munmap(at, size);
        if (fd_ >= 0) close(fd_);
        if (!path_.empty()) unlink(path_.c_str());
    }

    // Maps `length` bytes of the file from `offset` and reads every page;
    // `sum` gets the sum of the bytes read.
    char* mapAndRead(int protection, std::uint64_t* sum, std::size_t offset = 0,
                     std::size_t length = kFileBytes) {
        void* at = mmap(nullptr, length, protection, MAP_PRIVATE, fd_, static_cast<off_t>(offset));
        if (at == MAP_FAILED) {
            ADD_FAILURE() << "mmap failed";
            return nullptr;
        }
        maps_.emplace_back(at, length);
        *sum = byteSum(static_cast<char*>(at), length);
        return static_cast<char*>(at);
    }

    static std::uint64_t byteSum(const char* at, std::size_t length) {
        std::uint64_t sum = 0;
        const volatile char* bytes = at;
        for (std::size_t i = 0; i < length; i += 64) sum += static_cast<unsigned char>(bytes[i]);
        return sum;
    }

    std::string path_;
    int fd_ = -1;
    std::vector<std::pair<void*, std::size_t>> maps_;
};

TEST_F(FilePages, AReadOnlyMappingIsPagedOutAndReadsTheSameAfterwards) {
    // Two read-only mappings of different parts of one file, like a
    // library's code and its constants: both go.
    constexpr std::size_t kHalf = kFileBytes / 2;
    std::uint64_t codeSum = 0;
    std::uint64_t constantsSum = 0;
    char* code = mapAndRead(PROT_READ, &codeSum, 0, kHalf);
    char* constants = mapAndRead(PROT_READ, &constantsSum, kHalf, kHalf);
    ASSERT_NE(code, nullptr);
    ASSERT_NE(constants, nullptr);
    ASSERT_GE(residentKiB(code), kHalf / 1024 / 2);

    const auto release = releaseFilePagesAt(code + 4096 * 3);

    EXPECT_EQ(release.error, "");
    EXPECT_NE(release.file.find(path_), std::string::npos) << release.file;
    EXPECT_EQ(release.mappings, 2u);
    EXPECT_GE(release.residentBytesBefore, kHalf);
    EXPECT_EQ(release.residentBytesAfter, 0u);
    EXPECT_EQ(residentKiB(code), 0u);
    EXPECT_EQ(residentKiB(constants), 0u);
    EXPECT_EQ(byteSum(code, kHalf), codeSum);
    EXPECT_EQ(byteSum(constants, kHalf), constantsSum);
}

TEST_F(FilePages, AMappingWithPagesOfItsOwnKeepsThem) {
    // Like a library's relocated data: written once, then made read-only.
    std::uint64_t sum = 0;
    char* data = mapAndRead(PROT_READ | PROT_WRITE, &sum);
    ASSERT_NE(data, nullptr);
    data[0] = 42;
    ASSERT_EQ(mprotect(data, kFileBytes, PROT_READ), 0);
    const std::size_t resident = residentKiB(data);

    const auto release = releaseFilePagesAt(data);

    EXPECT_EQ(release.error, "");
    EXPECT_EQ(release.mappings, 0u);
    EXPECT_EQ(residentKiB(data), resident);
    EXPECT_EQ(data[0], 42);
}

TEST(FilePagesAt, AnAddressWithNoFileBehindItIsRefused) {
    int onTheStack = 0;
    const std::vector<int> onTheHeap(1000);
    for (const void* address :
         {static_cast<const void*>(&onTheStack), static_cast<const void*>(onTheHeap.data()),
          static_cast<const void*>(nullptr)}) {
        const auto release = releaseFilePagesAt(address);
        EXPECT_EQ(release.error, "no file is mapped at that address");
        EXPECT_EQ(release.mappings, 0u);
        EXPECT_EQ(release.file, "");
    }
}

}  // namespace
