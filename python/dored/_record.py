"""The records' machinery: an immutable tuple whose fields are declared once, in its class.

Shared by the API's records and the inventory's. Costs the command's start little: no enum or
typing at run time.
"""

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Iterable
    from typing import Generic, NoReturn, TypeVar, overload
    from typing import cast as cast

    _T = TypeVar("_T")

    class Field(Generic[_T]):
        """A record's field: item `index` of the tuple underneath, typed; read-only."""

        index: int
        check: str

        def __init__(self, doc: str = "", check: str = "") -> None: ...
        @overload
        def __get__(self, record: None, owner: type) -> "Field[_T]": ...
        @overload
        def __get__(self, record: object, owner: type) -> _T: ...
        def __get__(self, record: object, owner: type) -> "_T | Field[_T]":
            raise NotImplementedError

        # Records are immutable: no value can be assigned.
        def __set__(self, record: object, value: NoReturn) -> None: ...

else:

    def cast(_type, value):
        return value

    class Field:
        __slots__ = ("__doc__", "check", "index", "name")

        def __init__(self, doc="", check=""):
            self.__doc__ = doc
            self.check = check
            self.index = -1

        def __set_name__(self, owner, name):
            self.name = name
            self.index = fields_of(owner).index(name)

        def __get__(self, record, owner=None):
            return self if record is None else record[self.index]

        def __set__(self, record, value):
            raise AttributeError(f"{type(record).__name__} is immutable: cannot set {self.name!r}")


def fields_of(owner: type) -> "tuple[str, ...]":
    """The names of a record's fields in their order, as its class bodies declare them."""
    return tuple(
        name
        for klass in reversed(owner.__mro__)
        for name, value in vars(klass).items()
        if isinstance(value, Field)
    )


class Record(tuple[object, ...]):
    """An immutable record: a tuple with named fields, equal only to its own kind."""

    __slots__ = ()
    _fields: "tuple[str, ...]" = ()
    __match_args__: "tuple[str, ...]" = ()

    def __init_subclass__(cls) -> None:
        super().__init_subclass__()
        cls._fields = fields_of(cls)
        # Positional patterns (case Facts(ram, cores, ...)) follow the field order. Checkers
        # hold __match_args__ fixed once the class body ends, so it is set as the runtime does.
        type.__setattr__(cls, "__match_args__", cls._fields)

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and super().__eq__(other)

    def __ne__(self, other: object) -> bool:
        return not self == other

    def __hash__(self) -> int:
        return super().__hash__()

    def __repr__(self) -> str:
        inner = ", ".join(f"{name}={value!r}" for name, value in zip(self._fields, self))
        return f"{type(self).__name__}({inner})"

    def __reduce__(self) -> "tuple[object, ...]":
        return (_rebuild, (type(self), tuple(self)))


if TYPE_CHECKING:
    _R = TypeVar("_R", bound=Record)


def new(cls: "type[_R]", values: "Iterable[object]") -> "_R":
    """The record of these values in field order, as they are: the caller has checked them."""
    return super(Record, cls).__new__(cls, values)


def _rebuild(cls: "type[Record]", values: "tuple[object, ...]") -> "Record":
    return new(cls, values)
