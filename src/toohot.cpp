// SPDX-License-Identifier: MIT
#include <iostream>
#include <string>

int main()
{
    // The program uses no C stdio, and streams of their own cost a fraction
    // of synchronised ones per character of a long reply.
    std::ios::sync_with_stdio(false);

    constexpr double threshold = 100.0;
    constexpr int write_failed = 1;

    std::string question;
    question = "What is the temperature out?";

    std::cout << question << std::endl;

    // An empty or unreadable reply leaves this value, so it decides like 0.
    double reading = 0.0;
    std::cin >> reading;

    if (reading > threshold) {
        std::cout << "It's too hot!" << std::endl;
    } else {
        std::cout << "It's not too hot, let's go outside" << std::endl;
    }

    // A full disk or a closed pipe must not pass for a given answer.
    if (!std::cout) {
        std::cerr << "toohot: write error" << std::endl;
        return write_failed;
    }
    return 0;
}
