# The HTTP/1.x request parser and a connection's request reader: no sockets and no Asio,
# so tests and fuzz targets can feed them bytes directly.
add_library(platform_request_parser request_parser.cpp request_reader.cpp)
target_link_libraries(platform_request_parser PUBLIC platform_http PRIVATE tessel_text Boost::url)

# The HTTP/1.x server on an epoll event loop per serving thread: response assembly, the
# connection core and its socket transport, deadlines, the listener and the server's
# lifecycle.
add_library(platform_server response.cpp loop.cpp conn.cpp listener.cpp server.cpp stats.cpp)
target_link_libraries(platform_server PUBLIC platform_http platform_log platform_timefmt
                                             platform_request_parser Threads::Threads
                      PRIVATE platform_netaddr platform_text)

if(QV_BUILD_TESTS)
  add_executable(platform_server_test server_test.cpp conn_test.cpp response_test.cpp)
  target_link_libraries(platform_server_test PRIVATE platform_server platform_netaddr platform_request_parser
                                                     platform_sealed_file GTest::gtest_main)
  gtest_discover_tests(platform_server_test)

  add_executable(platform_request_parser_test request_parser_test.cpp request_reader_test.cpp)
  target_link_libraries(platform_request_parser_test PRIVATE platform_request_parser
                                                             GTest::gtest_main)
  gtest_discover_tests(platform_request_parser_test)
endif()
