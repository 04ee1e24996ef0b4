# The hand-made tokenizer files and their reference ids live beside the tests.
target_compile_definitions(${target} PRIVATE TOVIMAR_EMBED_TEST_DATA="${dir}/data")
