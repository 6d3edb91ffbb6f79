import tevra


def test_package_imports():
    assert tevra.__doc__
