"""The Spack recipe and the EasyBuild easyconfig of the release, written by
the build's packaging/render-recipes.cmake for the source archive made
here, checked without Spack or EasyBuild (neither can be installed here):
each parses as Python and has the fields its system requires; the version
and the checksum are the archive's, and its download address ends in the
archive's name; every CMake option they pass is one this build knows; the
paths of the easyconfig's sanity check are in a tree this build installs."""

# ctest: no jobs (runs beside other tests)

import ast
import hashlib
import os
import re

import pytest

from installed import install_tree, packages_folder, run, setting, source_archive_in

TOOLCHAIN = {"name": "gompi", "version": "2023b"}


@pytest.fixture(scope="module")
def recipes(tmp_path_factory):
    folder = packages_folder(tmp_path_factory, "recipes")
    archive = source_archive_in(tmp_path_factory.mktemp("archive"))
    render = os.path.join(setting("VELLASTRON_BUILD_DIR"), "packaging", "render-recipes.cmake")
    run([setting("VELLASTRON_CMAKE"), "-DVELLASTRON_SOURCE_ARCHIVE=%s" % archive,
         "-DVELLASTRON_RECIPES_DIR=%s" % folder, "-P", render])
    with open(archive, "rb") as data:
        sha256 = hashlib.sha256(data.read()).hexdigest()
    version = setting("VELLASTRON_VERSION")
    return {"archive": archive, "sha256": sha256, "version": version,
            "spack": folder / "spack" / "packages" / "vellastron" / "package.py",
            "easyconfig": folder / "easybuild" / (
                "Vellastron-%s-%s-%s.eb" % (version, TOOLCHAIN["name"], TOOLCHAIN["version"]))}


def literal(node):
    return ast.literal_eval(node)


def directive_calls(recipe_class, name):
    """The calls of a Spack directive in the class body: (arguments,
    keywords) with their literal values."""
    calls = []
    for statement in recipe_class.body:
        if (isinstance(statement, ast.Expr) and isinstance(statement.value, ast.Call)
                and isinstance(statement.value.func, ast.Name)
                and statement.value.func.id == name):
            call = statement.value
            calls.append(([literal(a) for a in call.args],
                          {k.arg: literal(k.value) for k in call.keywords}))
    return calls


def spack_class(recipes):
    tree = ast.parse(recipes["spack"].read_text(), filename=str(recipes["spack"]))
    classes = [node for node in tree.body if isinstance(node, ast.ClassDef)]
    # Spack finds the recipe of package vellastron as the class Vellastron.
    assert [(c.name, [b.id for b in c.bases]) for c in classes] == [
        ("Vellastron", ["CMakePackage"])]
    return classes[0]


def test_spack_recipe_has_the_fields_spack_requires_and_the_archive(recipes):
    recipe = spack_class(recipes)
    fields = {target.id: literal(statement.value) for statement in recipe.body
              if isinstance(statement, ast.Assign) for target in statement.targets}
    assert fields["homepage"].startswith("https://")
    assert fields["url"].startswith("https://")
    assert fields["url"].rsplit("/", 1)[1] == recipes["archive"].name
    assert ast.get_docstring(recipe)

    assert directive_calls(recipe, "version") == [
        ([recipes["version"]], {"sha256": recipes["sha256"]})]
    depends = directive_calls(recipe, "depends_on")
    assert (["mpi"], {}) in depends
    assert (["python@3.9:"], {"type": "run"}) in depends
    assert (["py-matplotlib"], {"type": "run", "when": "+plot"}) in depends
    assert [call[0] for call in directive_calls(recipe, "variant")] == [["plot"]]

    methods = {node.name: node for node in recipe.body if isinstance(node, ast.FunctionDef)}
    # Build-time tests (spack install --test=root) and stand-alone tests
    # (spack test run), which Spack names by their docstrings.
    assert "check" in methods
    stand_alone = [name for name in methods if name.startswith("test_")]
    assert stand_alone and all(ast.get_docstring(methods[name]) for name in stand_alone)


# What EasyBuild's own constants and templates of an easyconfig stand for,
# as far as this easyconfig uses them.
EASYBUILD_CONSTANTS = {"SOURCELOWER_TAR_GZ": "%(namelower)s-%(version)s.tar.gz"}


def easyconfig(recipes):
    text = recipes["easyconfig"].read_text()
    parameters = dict(EASYBUILD_CONSTANTS)
    exec(compile(text, str(recipes["easyconfig"]), "exec"), {}, parameters)
    return {name: value for name, value in parameters.items() if name not in EASYBUILD_CONSTANTS}


def test_easyconfig_has_the_fields_easybuild_requires_and_the_archive(recipes, tmp_path):
    config = easyconfig(recipes)
    for required in ("easyblock", "name", "version", "homepage", "description", "toolchain",
                     "sources", "source_urls", "checksums", "sanity_check_paths",
                     "sanity_check_commands", "moduleclass"):
        assert config.get(required), required
    assert config["easyblock"] == "CMakeMake"
    assert config["toolchain"] == TOOLCHAIN
    assert config["moduleclass"] == "perf"
    # EasyBuild finds an easyconfig by its name: NAME-VERSION-TOOLCHAIN.eb.
    assert recipes["easyconfig"].name == "%s-%s-%s-%s.eb" % (
        config["name"], config["version"], TOOLCHAIN["name"], TOOLCHAIN["version"])
    assert config["version"] == recipes["version"]
    templates = {"namelower": config["name"].lower(), "version": config["version"]}
    assert [source % templates for source in config["sources"]] == [recipes["archive"].name]
    assert config["checksums"] == [recipes["sha256"]]

    commands = config["sanity_check_commands"]
    assert "vellastron-report --version" in commands
    assert [command for command in commands if re.search(r"\bvellastron-memory\b", command)]
    prefix = tmp_path / "prefix"
    install_tree(prefix)
    paths = config["sanity_check_paths"]
    assert paths["files"] and paths["dirs"]
    assert [path for path in paths["files"] if not (prefix / path).is_file()] == []
    assert [path for path in paths["dirs"] if not (prefix / path).is_dir()] == []


def test_cmake_options_the_recipes_pass_are_the_builds_own(recipes):
    with open(os.path.join(setting("VELLASTRON_BUILD_DIR"), "CMakeCache.txt")) as cache:
        known = {line.split(":", 1)[0] for line in cache if re.match(r"[A-Za-z_]\w*:", line)}
    passed = set(re.findall(r"-D([A-Za-z_]\w*)=", easyconfig(recipes)["configopts"]))
    recipe = spack_class(recipes)
    passed |= {literal(node.args[0]) for node in ast.walk(recipe)
               if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
               and node.func.attr == "define"}
    assert "VELLASTRON_BUILD_TESTS" in passed
    assert sorted(passed - known) == []
