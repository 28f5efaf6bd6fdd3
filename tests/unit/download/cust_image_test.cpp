// The image hook registration that download threads read.
#include "download/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Two distinct do-nothing hooks, so the address read back shows which setter call it came from.
void hook_a(char*, int, int) {}
void hook_b(char*, int, int) {}

TEST(CustImage, NameIsCutTo31BytesAndNullReadsAsEmpty)
{
    // 40 characters are given and only the first 31 must be kept.
    download_set_cust("0123456789012345678901234567890123456789", hook_a);
    CustImage image = download_cust_image();
    EXPECT_EQ(image.name, "0123456789012345678901234567890");
    EXPECT_EQ(image.callback, &hook_a);

    // A null name and null hook must read back as an empty name and no callback.
    download_set_cust(nullptr, nullptr);
    image = download_cust_image();
    EXPECT_EQ(image.name, "");
    EXPECT_EQ(image.callback, nullptr);
}

TEST(CustImage, ReadersNeverSeeANameWithTheOtherHook)
{
    // A matching pair is set first, so even the reader's first read must be one of the two allowed
    // pairs.
    download_set_cust("system_a", hook_a);
    std::atomic<bool> done{false};
    std::atomic<int> mixed{0};
    std::thread reader([&] {
        while (!done) {
            CustImage image = download_cust_image();
            // A read counts as mixed unless its name and hook both come from the same setter call.
            bool a = image.name == "system_a" && image.callback == &hook_a;
            bool b = image.name == "boot_partition_b" && image.callback == &hook_b;
            if (!a && !b)
                ++mixed;
        }
    });
    for (int i = 0; i < 20000; ++i) {
        if (i % 2)
            download_set_cust("boot_partition_b", hook_b);
        else
            download_set_cust("system_a", hook_a);
    }
    done = true;
    reader.join();
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
