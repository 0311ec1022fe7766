"""The type stubs name what the package holds, and the package documents what it holds."""

import ast
import inspect
import os

import pytest

import nebuapi
import nebuapi._core

PACKAGE = os.path.dirname(nebuapi.__file__)


def _stub_names(file):
    """Top-level names of a stub, and for each class the public names it declares or inherits in the stub."""
    tree = ast.parse(open(os.path.join(PACKAGE, file)).read())
    names, members = set(), {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            names.update(target.id for target in node.targets)
        elif isinstance(node, ast.ImportFrom):
            names.update(alias.asname for alias in node.names if alias.asname)
        if isinstance(node, ast.ClassDef):
            declared = {item.name for item in node.body if isinstance(item, ast.FunctionDef)}
            declared |= {item.target.id for item in node.body if isinstance(item, ast.AnnAssign)}
            own = {name for name in declared if not name.startswith("_")}
            bases = [base.id for base in node.bases if isinstance(base, ast.Name)]
            members[node.name] = own.union(*(members.get(base, set()) for base in bases))
    return names, members


def _public_members(cls):
    return {name for name, _ in inspect.getmembers(cls) if not name.startswith("_")}


@pytest.mark.parametrize("module, stub", [(nebuapi, "__init__.pyi"), (nebuapi._core, "_core.pyi")],
                         ids=["nebuapi", "_core"])
def test_stubs_declare_every_public_name_and_member(module, stub):
    names, members = _stub_names(stub)
    public = set(getattr(module, "__all__", None) or [name for name in dir(module) if not name.startswith("_")])
    assert public - names == set(), "missing from the stub"
    for name in public:
        value = getattr(module, name)
        if inspect.isclass(value) and not issubclass(value, BaseException):
            inherited = set().union(*(members.get(base.__name__, set()) for base in value.__mro__))
            stubbed = members.get(name, set()) | inherited
            instance_attributes = {"path", "version", "point_count", "box", "is_hyper_levels"}
            assert _public_members(value) - stubbed == set(), f"{name}: members missing from the stub"
            assert stubbed - _public_members(value) - instance_attributes == set(), f"{name}: stubbed, not there"
    assert os.path.exists(os.path.join(PACKAGE, "py.typed"))


def test_every_public_function_class_and_method_has_a_docstring():
    undocumented = []
    for name in nebuapi.__all__:
        value = getattr(nebuapi, name)
        if inspect.isclass(value) or callable(value):
            if not inspect.getdoc(value):
                undocumented.append(name)
        if inspect.isclass(value):
            for member, attribute in vars(value).items():
                if not member.startswith("_") and (callable(attribute) or isinstance(attribute, property)):
                    if not inspect.getdoc(attribute):
                        undocumented.append(f"{name}.{member}")
    assert undocumented == []
