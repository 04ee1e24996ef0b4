# The store's cases, also runnable on their own as `ctest -L store`.
add_test(NAME store_suite COMMAND test_index --gtest_filter=Store*:PathHash*)
set_tests_properties(store_suite PROPERTIES LABELS store ENVIRONMENT "TOVIMAR_TEST_LABEL=store")
